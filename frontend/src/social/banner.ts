// The settlement's heraldic banner: an 11 × 15 pixel picture chosen by the settlement's name and
// its banner record.
import type { Banner } from './settlement';

export type Cell = { x: number; y: number; w: number; h: number; fill: string };

const TINCTURES = ['#b4563c', '#2c4f8a', '#3f7a2e', '#6a4fa8', '#1f1a2e', '#c98a3c', '#8b2f3f'];
const METALS = ['#ffcf7a', '#e9ecff'];
const POLE = '#3a2b1f';
const EDGE = '#00000040';
const HIGHLIGHT = '#ffffff22';
const DARK = '#1f1a2e';

// 7 × 7 charges, "X" painted in the metal.
const CHARGES = [
  'X.X.X.X/XXXXXXX/.XXXXX./.XX.XX./.XX.XX./.XXXXX./XXXXXXX',
  '.XXXXX./XXXXXXX/XXXXXXX/...X.../...X.../...X.../...X...',
  '...X.../..XXX../XXXXXXX/.XXXXX./..XXX../.XX.XX./.X...X.',
  '.XXXXX./XX.X.XX/X..X..X/...X.../...X.../...X.../...X...',
  '..XXX../.XXXXX./XXXXXXX/XXXXXXX/.XXXXX./...X.../..XXX..',
  '......./X..X..X/XX.X.XX/XXXXXXX/XXXXXXX/X.X.X.X/XXXXXXX',
  '...X.../..XXX../..XXX../..XXX../XXXXXXX/...X.../..XXX..',
  '..XXX../..X.X../.XXXXX./...X.../X..X..X/XX.X.XX/.XXXXX.',
  '.XXXXX./XX...XX/XX...XX/.XXXXX./...X.../...XXX./...X...',
  '..XXXX./.XXX.../XXX..../XXX..../XXX..../.XXX.../..XXXX.',
  '.X.X.X./..XXX../.X.X.X./..XXX../.X.X.X./...X.../...X...',
  '...X.../..XX.../.XXXX../.XXXXX./XXX.XXX/XX...XX/.XXXXX.',
  '...X.../.XXXXX./.XX.XX./XX...XX/.XX.XX./.XXXXX./...X...',
  '...X.../X.XXX.X/.XXXXX./XXXXXXX/.XXXXX./X.XXX.X/...X...',
].map((rows) => rows.split('/'));

// 32-bit FNV-1a over the name's code points.
export function name_hash(name: string): number {
  let h = 2166136261;
  for (const ch of name) h = Math.imul(h ^ (ch.codePointAt(0) ?? 0), 16777619) >>> 0;
  return h >>> 0;
}

function in_second(division: number, x: number, y: number): boolean {
  switch (division) {
    case 1:
      return x >= 6;
    case 2:
      return y >= 8;
    case 3: {
      const d = x - (y * 10) / 14;
      return d >= -1.5 && d <= 2.5;
    }
    case 4:
      return y - 1 >= 9 - Math.abs(x - 5);
    case 5:
      return x < 5 !== y < 8;
    case 6:
      return y <= 4;
    default:
      return false;
  }
}

export type BannerParts = {
  field: string | undefined;
  second: string | undefined;
  metal: string | undefined;
  division: number;
  charge: number;
};

export function banner_parts(name: string, banner: Banner | null | undefined): BannerParts {
  const h = name_hash(name);
  const record = banner && Object.keys(banner).length > 0 ? banner : null;
  const value = (key: string, fallback: number): number => {
    const v = record?.[key];
    return typeof v === 'number' && Number.isInteger(v) ? v : fallback;
  };
  const field = TINCTURES[value('tinct', h % 7) % 7];
  let second = TINCTURES[value('tinct2', (h >>> 4) % 7) % 7];
  if (second === field) second = DARK;
  return {
    field,
    second,
    metal: METALS[value('metal', (h >>> 8) & 1) & 1],
    division: value('div', (h >>> 10) % 3) % 7,
    charge: value('charge', (h >>> 12) % 5) % 14,
  };
}

// Every rectangle of the picture in painting order. Out-of-range banner values (negative
// numbers) leave their cells without a colour: those are not drawn.
export function banner_cells(name: string, banner: Banner | null | undefined): Cell[] {
  const { field, second, metal, division, charge } = banner_parts(name, banner);
  const cells: Cell[] = [];
  const put = (x: number, y: number, fill: string | undefined, w = 1, h = 1) => {
    if (fill !== undefined) cells.push({ x, y, w, h, fill });
  };
  for (let x = 0; x <= 10; x++) put(x, 0, POLE);
  for (let y = 1; y <= 14; y++) {
    for (let x = 0; x <= 10; x++) {
      if (y >= 13 && Math.abs(x - 5) <= (y - 13) * 2) continue;
      if (x === 0 || x === 10) put(x, y, EDGE);
      else put(x, y, in_second(division, x, y) ? second : field);
    }
  }
  const pattern = CHARGES[charge];
  if (pattern) {
    pattern.forEach((row, r) => {
      for (let n = 0; n < row.length; n++) if (row[n] === 'X') put(2 + n, 4 + r, metal);
    });
  }
  put(1, 1, HIGHLIGHT, 1, 12);
  return cells;
}
