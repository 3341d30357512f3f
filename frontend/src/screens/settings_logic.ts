// The settings screen's pure rules: the size check and the memory slider's texts.
export const MIB_PER_GIB = 1024;
export const RAM_MIN = 2048;
export const RAM_STEP = 512;
export const WIDTH_RANGE = [320, 7680] as const;
export const HEIGHT_RANGE = [240, 4320] as const;

// null when the text is a whole number within the bounds, else the reason.
export function check_number_text(text: string, min: number, max: number): string | null {
  const trimmed = text.trim();
  if (!/^[0-9]+$/.test(trimmed)) return 'Только цифры';
  const value = Number(trimmed);
  if (value < min || value > max) return `От ${min} до ${max}`;
  return null;
}

// The two parts of the line under the size fields, each only while its field's shown check
// fails; every field points to its own part.
export function size_error_parts(
  width: string | null,
  height: string | null,
): { width: string | null; height: string | null } {
  return {
    width: width ? `Ширина: ${width.toLowerCase()}.` : null,
    height: height ? `Высота: ${height.toLowerCase()}.` : null,
  };
}

// The memory in GiB rounded to the nearest half.
export function half_gib(ram_mb: number): number {
  return Math.round((ram_mb / MIB_PER_GIB) * 2) / 2;
}

const ruNumber = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 1 });

export function memory_label(ram_mb: number, max_mb: number): string {
  return `${ruNumber.format(half_gib(ram_mb))} ГБ, максимум ${Math.floor(max_mb / MIB_PER_GIB)}`;
}

export function memory_value_text(ram_mb: number): string {
  return `${half_gib(ram_mb)} гигабайт`;
}

export function memory_ticks(max_mb: number): string[] {
  const max_gib = max_mb / MIB_PER_GIB;
  return [
    '2',
    String(Math.round(max_gib * 0.4)),
    String(Math.round(max_gib * 0.7)),
    `${Math.floor(max_gib)} ГБ`,
  ];
}

// How much of the slider's track is filled, in percent (the style variable --p).
export function memory_fill(ram_mb: number, max_mb: number): number {
  if (max_mb <= RAM_MIN) return 100;
  return ((ram_mb - RAM_MIN) / (max_mb - RAM_MIN)) * 100;
}
