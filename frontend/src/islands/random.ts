// Seeded randomness for the islands. Everything here must give the same numbers on every
// machine and every engine, so only 32-bit integer arithmetic and plain double operations
// in a fixed order are used.

export type Rng = () => number;

/** Halves round up, also for negative values: round(-2.5) = -2. */
export function round(v: number): number {
  return Math.floor(v + 0.5);
}

/** Remainder with the sign of the divisor, so negative values wrap around. */
export function mod(a: number, n: number): number {
  return ((a % n) + n) % n;
}

export function mulberry32(seed: number): Rng {
  let s = seed | 0;
  return () => {
    s = (s + 0x6d2b79f5) | 0;
    let t = Math.imul(s ^ (s >>> 15), s | 1);
    t = (t + Math.imul(t ^ (t >>> 7), t | 61)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export const NOISE_SIZE = 64;

/** 64 × 64 lattice values, row by row, drawn from g. */
export function noise_table(g: Rng): Float64Array {
  const table = new Float64Array(NOISE_SIZE * NOISE_SIZE);
  for (let i = 0; i < table.length; i++) table[i] = g();
  return table;
}

function lattice(table: Float64Array, x: number, y: number): number {
  return table[mod(y, NOISE_SIZE) * NOISE_SIZE + mod(x, NOISE_SIZE)];
}

function smooth(u: number): number {
  return u * u * (3 - 2 * u);
}

/** One octave of bilinear value noise with a smoothstep fade; the lattice wraps every 64. */
export function octave(table: Float64Array, x: number, y: number): number {
  const x0 = Math.floor(x);
  const y0 = Math.floor(y);
  const fx = smooth(x - x0);
  const fy = smooth(y - y0);
  const a = lattice(table, x0, y0);
  const b = lattice(table, x0 + 1, y0);
  const c = lattice(table, x0, y0 + 1);
  const d = lattice(table, x0 + 1, y0 + 1);
  return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy;
}

export type Noise = (x: number, y: number) => number;

/** Three octaves; takes 4096 draws from g when built, none afterwards. */
export function value_noise(g: Rng): Noise {
  const table = noise_table(g);
  return (x, y) =>
    0.55 * octave(table, x, y) +
    0.3 * octave(table, 2.1 * x, 2.1 * y) +
    0.15 * octave(table, 4.3 * x, 4.3 * y);
}
