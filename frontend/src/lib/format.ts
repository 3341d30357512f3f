const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

const oneDecimal = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 1 });

// A byte count for the player: "1,5 ГБ" from a GiB up, else whole MiB (at least 1).
export function format_size(bytes: number): string {
  if (bytes >= GIB) return `${oneDecimal.format(bytes / GIB)} ГБ`;
  return `${Math.max(1, Math.round(bytes / MIB))} МБ`;
}
