// Titles for mod files and captions for screenshot files.
import type { ModInfo } from '../bridge';

// Lower-case name (as prettify_mod_name cuts it) → the title its authors use.
export const mod_title_table: Readonly<Record<string, string>> = {
  journeymap: 'JourneyMap',
  jei: 'JEI',
  emi: 'EMI',
  'zern core': 'ZERN Core',
  'zern settlements': 'ZERN Settlements',
  oculus: 'Oculus',
  embeddium: 'Embeddium',
  'xaeros minimap': "Xaero's Minimap",
  xaerosworldmap: "Xaero's World Map",
};

const STOP_WORDS = new Set(['forge', 'neoforge', 'fabric', 'quilt', 'universal', 'all']);
// A version-like part ends the name: 1.20.1, v2, mc1.20.
const VERSION_PART = /^(v|mc)?\d/i;

function capitalise(word: string): string {
  const first = word.codePointAt(0);
  if (first === undefined) return word;
  const head = String.fromCodePoint(first);
  return head.toUpperCase() + word.slice(head.length);
}

// create-1.20.1-0.5.1.jar → Create; ftb-ultimine-forge-1.20.1.jar → Ftb Ultimine;
// ae2-forge-15.0.jar → AE2.
export function prettify_mod_name(name: string): string {
  const t = name.replace(/\.jar$/i, '');
  const taken: string[] = [];
  for (const part of t.split(/[-_+ ]/)) {
    if (part === '' || VERSION_PART.test(part) || STOP_WORDS.has(part.toLowerCase())) break;
    taken.push(part);
  }
  const r = taken.length > 0 ? taken.join(' ') : t;
  const key = r.toLowerCase();
  if (Object.hasOwn(mod_title_table, key)) return mod_title_table[key];
  return r
    .split(' ')
    .map((word) =>
      taken.length === 1 && [...word].length <= 3 ? word.toUpperCase() : capitalise(word),
    )
    .join(' ');
}

// The game names its screenshots 2024-03-05_14.07.33.png.
const SHOT_TIME = /(\d{4})-(\d{2})-(\d{2})_(\d{2})\.(\d{2})\.(\d{2})/;
const shotFormat = new Intl.DateTimeFormat('ru-RU', {
  day: 'numeric',
  month: 'long',
  hour: '2-digit',
  minute: '2-digit',
});

// The local date and time in the file's name, else the file's own name.
export function screenshot_date(path: string): string {
  const m = SHOT_TIME.exec(path);
  if (m) {
    const [year, month, day, hour, minute] = m.slice(1, 6).map(Number);
    const date = new Date(year, month - 1, day, hour, minute);
    // 2024-13-45 would roll over into another date: such a name is shown as it is.
    if (
      date.getFullYear() === year &&
      date.getMonth() === month - 1 &&
      date.getDate() === day &&
      date.getHours() === hour &&
      date.getMinutes() === minute
    )
      return shotFormat.format(date);
  }
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export function read_mods(reply: unknown): ModInfo[] {
  if (!Array.isArray(reply)) return [];
  const mods: ModInfo[] = [];
  for (const item of reply) {
    if (typeof item !== 'object' || item === null) continue;
    const m = item as Record<string, unknown>;
    if (typeof m.path !== 'string') continue;
    mods.push({
      path: m.path,
      name: typeof m.name === 'string' ? m.name : m.path.replace(/^mods\//, '').replace(/\.jar$/, ''),
      size: typeof m.size === 'number' && Number.isFinite(m.size) ? m.size : 0,
      optional: m.optional === true,
      enabled: m.enabled !== false,
    });
  }
  return mods;
}

export function read_paths(reply: unknown): string[] {
  return Array.isArray(reply) ? reply.filter((p): p is string => typeof p === 'string') : [];
}
