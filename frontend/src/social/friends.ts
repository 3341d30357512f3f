// The friends reply read at the boundary, their order and their presence texts.

export type Presence = {
  state: string;
  server_id: string | null;
  server_name: string | null;
  last_seen: string | null;
};

export type Friend = { user_id: string; nickname: string; uuid: string; presence: Presence };

export type FriendsReply = { friends: Friend[]; incoming: number };

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

function text_or_null(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

export function read_friends(reply: unknown): FriendsReply {
  const r = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>) : {};
  const friends: Friend[] = [];
  for (const item of Array.isArray(r.friends) ? r.friends : []) {
    if (typeof item !== 'object' || item === null) continue;
    const f = item as Record<string, unknown>;
    const p =
      typeof f.presence === 'object' && f.presence !== null
        ? (f.presence as Record<string, unknown>)
        : {};
    friends.push({
      user_id: text(f.user_id),
      nickname: text(f.nickname),
      uuid: text(f.uuid),
      presence: {
        state: text(p.state),
        server_id: text_or_null(p.server_id),
        server_name: text_or_null(p.server_name),
        last_seen: text_or_null(p.last_seen),
      },
    });
  }
  return { friends, incoming: Array.isArray(r.incoming) ? r.incoming.length : 0 };
}

const ORDER: Record<string, number> = { ingame: 0, launcher: 1, dnd: 2, offline: 3 };

// A state the launcher does not know yet sorts after every known one.
export function presence_order(state: string): number {
  return Object.hasOwn(ORDER, state) ? ORDER[state] : 4;
}

const collator = new Intl.Collator();

export function sort_friends(friends: Friend[]): Friend[] {
  return [...friends].sort(
    (a, b) =>
      presence_order(a.presence.state) - presence_order(b.presence.state) ||
      collator.compare(a.nickname, b.nickname),
  );
}

const relative = new Intl.RelativeTimeFormat('ru-RU', { numeric: 'auto' });

// `now` in milliseconds since the epoch.
export function presence_text(p: Presence, now: number): string {
  switch (p.state) {
    case 'ingame':
      return p.server_name ? `играет · ${p.server_name}` : 'играет';
    case 'launcher':
      return 'в лаунчере';
    case 'dnd':
      return 'не беспокоить';
  }
  // A date that does not parse is left out like a missing one.
  const seen = p.last_seen === null ? Number.NaN : Date.parse(p.last_seen);
  if (Number.isNaN(seen)) return 'не в сети';
  // Under a minute is "just now" (half a minute must not round up to "a minute ago").
  const elapsed = (now - seen) / 60_000;
  if (!Number.isFinite(elapsed) || elapsed < 1) return 'только что';
  const minutes = Math.round(elapsed);
  if (minutes < 60) return relative.format(-minutes, 'minute');
  if (minutes < 1440) return relative.format(-Math.round(minutes / 60), 'hour');
  return relative.format(-Math.round(minutes / 1440), 'day');
}

export function online_count(friends: Friend[]): number {
  return friends.filter((f) => f.presence.state !== 'offline').length;
}
