// The news reply read at the boundary and the island picture of each card.

export type NewsItem = {
  slug: string;
  title: string;
  published_at: string | null;
  kind: string;
  server_tag: string | null;
};

function text(value: unknown): string {
  if (typeof value === 'string') return value;
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '';
}

export function read_news(reply: unknown): NewsItem[] {
  if (!Array.isArray(reply)) return [];
  const items: NewsItem[] = [];
  for (const item of reply) {
    if (typeof item !== 'object' || item === null) continue;
    const n = item as Record<string, unknown>;
    items.push({
      slug: text(n.slug),
      title: text(n.title),
      published_at: typeof n.published_at === 'string' ? n.published_at : null,
      kind: text(n.kind),
      server_tag: typeof n.server_tag === 'string' ? n.server_tag : null,
    });
  }
  return items;
}

// h = h × 31 + code point, wrapping at 32 bits; the seed is h mod 1000.
export function news_seed(slug: string): number {
  let h = 0;
  for (const ch of slug) h = (Math.imul(h, 31) + (ch.codePointAt(0) ?? 0)) >>> 0;
  return h % 1000;
}

export function news_world(item: NewsItem): 'tfg' | 'rpg' {
  return item.server_tag?.toLowerCase() === 'rpg' ? 'rpg' : 'tfg';
}

export function news_scene(item: NewsItem): string {
  if (item.kind === 'changelog') return 'house';
  return news_world(item) === 'rpg' ? 'shard' : 'mine';
}

const dayFormat = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long' });

// "5 марта", or null when the date does not parse (the card then shows no date).
export function news_date(published_at: string | null): string | null {
  if (published_at === null) return null;
  const time = Date.parse(published_at);
  return Number.isNaN(time) ? null : dayFormat.format(time);
}

export function news_path(slug: string): string {
  return `/news/${encodeURIComponent(slug)}`;
}
