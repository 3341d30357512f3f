// The settlement reply read at the boundary, and the words the settlement box shows.
import { russian_plural } from '../lib/plural';

export type Banner = Record<string, unknown>;

export type Settlement = {
  id: string;
  name: string;
  banner: Banner | null;
  viewer_role: string;
  member_count: number;
  level: number;
  progress: { score: number; need: number; next_need: number; level_progress: number };
  allies: Array<{ name: string; banner: Banner | null }>;
  votes: Array<{ title: string; closes_at: string | null }>;
};

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

function number(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

function list(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? value.map(record).filter((r) => r !== null) : [];
}

// null: the player has no settlement there (also for a reply of another shape).
export function read_settlement(reply: unknown): Settlement | null {
  const s = record(record(reply)?.settlement);
  if (!s) return null;
  const progress = record(s.progress) ?? {};
  return {
    id: text(s.id),
    name: text(s.name),
    banner: record(s.banner),
    viewer_role: text(s.viewer_role),
    member_count: number(s.member_count),
    level: number(s.level),
    progress: {
      score: number(progress.score),
      need: number(progress.need),
      next_need: number(progress.next_need),
      level_progress: Math.min(1, Math.max(0, number(progress.level_progress))),
    },
    allies: list(s.allies).map((a) => ({ name: text(a.name), banner: record(a.banner) })),
    votes: list(s.votes).map((v) => ({
      title: text(v.title),
      closes_at: typeof v.closes_at === 'string' ? v.closes_at : null,
    })),
  };
}

const ROLES: Record<string, string> = {
  resident: 'Житель',
  citizen: 'Житель',
  treasurer: 'Казначей',
  diplomat: 'Дипломат',
  officer: 'Офицер',
  mayor: 'Мэр',
};

export function role_title(role: string): string {
  return Object.hasOwn(ROLES, role) ? ROLES[role] : 'Житель';
}

export function residents_text(count: number): string {
  return `${count} ${russian_plural(count, 'житель', 'жителя', 'жителей')}`;
}

const whole = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 0 });

export function score_text(progress: Settlement['progress']): string {
  return progress.next_need > progress.need
    ? `${whole.format(progress.score)} / ${whole.format(progress.next_need)} очков`
    : 'максимум';
}

const closesFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'short' });

// The warning of running votes; the closing date is left out when it does not parse.
export function votes_text(votes: Settlement['votes']): string {
  let text = votes.length > 1 ? `Идут голосования (${votes.length})` : 'Идёт голосование';
  const closes = votes[0]?.closes_at ? Date.parse(votes[0].closes_at) : Number.NaN;
  if (!Number.isNaN(closes)) text += ` · до ${closesFormat.format(closes)}`;
  return text;
}

// The site page of a settlement; the id is the network's text and is encoded as one segment.
export function settlement_path(id: string): string {
  return `/settlement/${encodeURIComponent(id)}`;
}
