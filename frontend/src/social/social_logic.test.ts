import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { banner_cells, banner_parts, name_hash } from './banner';
import { presence_order, presence_text, read_friends, sort_friends, type Friend } from './friends';
import { news_date, news_path, news_scene, news_seed, news_world, read_news, type NewsItem } from './news';
import {
  read_settlement,
  residents_text,
  role_title,
  score_text,
  settlement_path,
  votes_text,
} from './settlement';
import { SkinCache, SKIN_RETRY_MS } from './skin_cache';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;

describe('presence texts at a fixed clock', () => {
  const rtf = new Intl.RelativeTimeFormat('ru-RU', { numeric: 'auto' });
  it.each<[string, Partial<Friend['presence']>, string]>([
    ['in the game on a server', { state: 'ingame', server_name: 'TerraFirmaGreg' }, 'играет · TerraFirmaGreg'],
    ['in the game, no server named', { state: 'ingame' }, 'играет'],
    ['in the launcher', { state: 'launcher', last_seen: ago(5 * MIN) }, 'в лаунчере'],
    ['do not disturb', { state: 'dnd' }, 'не беспокоить'],
    ['offline, never seen', { state: 'offline' }, 'не в сети'],
    ['offline 30 s ago', { state: 'offline', last_seen: ago(30_000) }, 'только что'],
    ['offline in the future', { state: 'offline', last_seen: ago(-10 * MIN) }, 'только что'],
    ['offline 5 minutes ago', { state: 'offline', last_seen: ago(5 * MIN) }, rtf.format(-5, 'minute')],
    ['offline 90 minutes ago', { state: 'offline', last_seen: ago(90 * MIN) }, rtf.format(-2, 'hour')],
    ['offline a day ago', { state: 'offline', last_seen: ago(1440 * MIN) }, rtf.format(-1, 'day')],
    ['offline 10 days ago', { state: 'offline', last_seen: ago(10 * 1440 * MIN) }, rtf.format(-10, 'day')],
    ['a date that does not parse is left out', { state: 'offline', last_seen: 'вчера' }, 'не в сети'],
    ['an unknown state reads like offline', { state: 'afk', last_seen: ago(5 * MIN) }, rtf.format(-5, 'minute')],
  ])('%s', (_name, presence, text) => {
    expect(
      presence_text({ state: '', server_id: null, server_name: null, last_seen: null, ...presence }, NOW),
    ).toBe(text);
  });

  it('reads one day ago as yesterday', () => {
    expect(presence_text({ state: 'offline', server_id: null, server_name: null, last_seen: ago(1440 * MIN) }, NOW)).toBe('вчера');
  });
});

describe('friends order', () => {
  const friend = (nickname: string, state: string): Friend => ({
    user_id: nickname,
    nickname,
    uuid: '',
    presence: { state, server_id: null, server_name: null, last_seen: null },
  });
  it('sorts by presence, then nickname; an unknown state last', () => {
    const sorted = sort_friends([
      friend('b', 'offline'),
      friend('z', 'mystery'),
      friend('a', 'ingame'),
      friend('c', 'launcher'),
      friend('Ánna', 'ingame'),
      friend('d', 'dnd'),
    ]);
    expect(sorted.map((f) => f.nickname)).toEqual(['a', 'Ánna', 'c', 'd', 'b', 'z']);
    expect(presence_order('constructor')).toBe(4);
  });

  it('reads a reply of another shape as no friends', () => {
    expect(read_friends({ friends: 'x', incoming: 3 })).toEqual({ friends: [], incoming: 0 });
    expect(read_friends(null)).toEqual({ friends: [], incoming: 0 });
    expect(read_friends({ friends: [{ nickname: 'n' }], incoming: [{}, {}] })).toMatchObject({
      friends: [{ nickname: 'n', presence: { state: '', last_seen: null } }],
      incoming: 2,
    });
  });
});

describe('settlement words', () => {
  it.each([
    [1, '1 житель'],
    [3, '3 жителя'],
    [5, '5 жителей'],
    [11, '11 жителей'],
    [21, '21 житель'],
  ])('%d members', (count, text) => {
    expect(residents_text(count)).toBe(text);
  });

  it.each([
    ['mayor', 'Мэр'],
    ['citizen', 'Житель'],
    ['treasurer', 'Казначей'],
    ['hacker', 'Житель'],
    ['__proto__', 'Житель'],
  ])('role %s', (role, title) => {
    expect(role_title(role)).toBe(title);
  });

  it('shows the score until the last level, then the maximum', () => {
    expect(score_text({ score: 1250, need: 1000, next_need: 2000, level_progress: 0 })).toBe(
      `${new Intl.NumberFormat('ru-RU').format(1250)} / ${new Intl.NumberFormat('ru-RU').format(2000)} очков`,
    );
    expect(score_text({ score: 9000, need: 5000, next_need: 5000, level_progress: 1 })).toBe('максимум');
  });

  it('counts votes and leaves out a closing date that does not parse', () => {
    expect(votes_text([{ title: 'a', closes_at: '2026-04-02T18:00:00Z' }])).toMatch(/^Идёт голосование · до 2 апр/);
    expect(votes_text([{ title: 'a', closes_at: 'скоро' }, { title: 'b', closes_at: null }])).toBe('Идут голосования (2)');
  });

  it('reads the reply at the boundary: progress clamped, lists missing are empty', () => {
    expect(read_settlement({ settlement: null })).toBeNull();
    expect(read_settlement({})).toBeNull();
    expect(read_settlement('x')).toBeNull();
    const s = read_settlement({ settlement: { id: 7, name: 'Гавань', progress: { level_progress: 3 } } })!;
    expect(s).toMatchObject({ id: '7', name: 'Гавань', allies: [], votes: [], banner: null });
    expect(s.progress.level_progress).toBe(1);
    expect(read_settlement({ settlement: { progress: { level_progress: -0.5 } } })!.progress.level_progress).toBe(0);
  });

  it('builds the site path with the id as one encoded segment', () => {
    expect(settlement_path('north haven/1?x=#')).toBe('/settlement/north%20haven%2F1%3Fx%3D%23');
  });
});

describe('heraldic banner', () => {
  it('hashes code points with 32-bit FNV-1a', () => {
    expect(name_hash('')).toBe(2166136261);
    expect(name_hash('a')).toBe(0xe40c292c);
    expect(name_hash('foobar')).toBe(0xbf9cf968);
  });

  it('without a record only divisions 0 to 2 and charges 0 to 4 occur', () => {
    for (const name of ['Гавань', 'Ривервуд', 'Эш', 'Glenmore', 'a', 'b', 'c', 'zz', '😀']) {
      const parts = banner_parts(name, null);
      expect(parts.division).toBeLessThanOrEqual(2);
      expect(parts.charge).toBeLessThanOrEqual(4);
      expect(banner_parts(name, {})).toEqual(parts); // an empty record counts as absent
    }
  });

  it('takes the record\'s integers over the name and ignores other values', () => {
    expect(banner_parts('a', { charge: 13 }).charge).toBe(13);
    expect(banner_parts('a', { charge: 13.5 }).charge).toBe(banner_parts('a', null).charge);
    expect(banner_parts('a', { charge: '13' }).charge).toBe(banner_parts('a', null).charge);
    expect(banner_parts('a', { div: 6, metal: 1 })).toMatchObject({ division: 6, metal: '#e9ecff' });
  });

  it('turns a second tincture equal to the field dark', () => {
    expect(banner_parts('a', { tinct: 2, tinct2: 2 })).toMatchObject({ field: '#3f7a2e', second: '#1f1a2e' });
    // 9 mod 7 is 2 as well.
    expect(banner_parts('a', { tinct: 2, tinct2: 9 }).second).toBe('#1f1a2e');
    expect(banner_parts('a', { tinct: 2, tinct2: 3 }).second).toBe('#6a4fa8');
  });

  it('draws the pole, the notch, the edges, the charge and the highlight', () => {
    const cells = banner_cells('a', { tinct: 0, tinct2: 1, div: 1, charge: 0, metal: 0 });
    const at = (x: number, y: number) => cells.filter((c) => c.x === x && c.y === y && c.w === 1);
    expect(at(4, 0)[0].fill).toBe('#3a2b1f');
    expect(at(5, 13)).toEqual([]);
    expect(at(3, 14)).toEqual([]);
    expect(at(2, 14)[0].fill).toBe('#b4563c');
    expect(at(0, 5)[0].fill).toBe('#00000040');
    expect(at(7, 2)[0].fill).toBe('#2c4f8a'); // pale: x ≥ 6 takes the second colour
    // Charge 0 row 0 is X.X.X.X: cell (2, 4) is painted in the metal after the field.
    expect(at(2, 4).map((c) => c.fill)).toEqual(['#b4563c', '#ffcf7a']);
    expect(at(3, 4).map((c) => c.fill)).toEqual(['#b4563c']);
    expect(cells.at(-1)).toEqual({ x: 1, y: 1, w: 1, h: 12, fill: '#ffffff22' });
  });

  it('leaves cells of out-of-range values undrawn', () => {
    const cells = banner_cells('a', { tinct: -1, tinct2: -2, div: 0, charge: -1 });
    expect(cells.filter((c) => c.x > 0 && c.x < 10 && c.y > 0 && c.h === 1)).toEqual([]);
  });
});

describe('news', () => {
  const item = (over: Partial<NewsItem>): NewsItem => ({
    slug: 'abc',
    title: 't',
    published_at: null,
    kind: 'news',
    server_tag: null,
    ...over,
  });
  it.each<[Partial<NewsItem>, number, string, string]>([
    [{ slug: 'abc' }, 354, 'tfg', 'mine'],
    [{ slug: 'abc', server_tag: 'RPG' }, 354, 'rpg', 'shard'],
    [{ slug: 'abc', server_tag: 'rpg', kind: 'changelog' }, 354, 'rpg', 'house'],
    [{ slug: '', kind: 'changelog' }, 0, 'tfg', 'house'],
    [{ slug: 'длинный-слаг-новости-😀' }, news_seed('длинный-слаг-новости-😀'), 'tfg', 'mine'],
  ])('%j', (over, seed, world, scene) => {
    const n = item(over);
    expect(news_seed(n.slug)).toBe(seed);
    expect(seed).toBeGreaterThanOrEqual(0);
    expect(seed).toBeLessThan(1000);
    expect(news_world(n)).toBe(world);
    expect(news_scene(n)).toBe(scene);
  });

  it('wraps the hash at 32 bits', () => {
    // h × 31 overflows after seven letters; an unwrapped sum would give another seed.
    let h = 0n;
    for (const ch of 'zzzzzzzzzzzz') h = (h * 31n + BigInt(ch.codePointAt(0)!)) % 2n ** 32n;
    expect(news_seed('zzzzzzzzzzzz')).toBe(Number(h % 1000n));
  });

  it('dates only what parses, and encodes the slug', () => {
    expect(news_date('2026-03-05T12:00:00Z')).toBe('5 марта');
    expect(news_date('не дата')).toBeNull();
    expect(news_date(null)).toBeNull();
    expect(news_path('a b/c')).toBe('/news/a%20b%2Fc');
    expect(read_news({ items: [] })).toEqual([]);
    expect(read_news([{ slug: 5, title: null }, 'x'])).toEqual([
      { slug: '5', title: '', published_at: null, kind: '', server_tag: null },
    ]);
  });
});

describe('skin cache', () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgo=';
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks once for parallel lookups of one uuid and never again after a success', async () => {
    const ask = vi.fn(async () => PNG);
    const cache = new SkinCache(ask);
    const [a, b] = await Promise.all([cache.lookup('u1'), cache.lookup('u1')]);
    expect([a, b]).toEqual([PNG, PNG]);
    expect(cache.known('u1')).toBe(PNG);
    await vi.advanceTimersByTimeAsync(10 * SKIN_RETRY_MS);
    await cache.lookup('u1');
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it('remembers that a player has no skin', async () => {
    const cache = new SkinCache(async () => null);
    expect(await cache.lookup('u2')).toBeNull();
    expect(cache.known('u2')).toBeNull();
  });

  it('yields null for a failure, without an unhandled rejection, and asks again after 60 s', async () => {
    const unhandled = vi.fn();
    process.on('unhandledRejection', unhandled);
    try {
      const ask = vi
        .fn<(uuid: string) => Promise<unknown>>()
        .mockRejectedValueOnce('Неверный UUID')
        .mockImplementationOnce(() => {
          throw new Error('channel gone');
        })
        .mockResolvedValue(PNG);
      const cache = new SkinCache(ask);
      expect(await cache.lookup('u3')).toBeNull();
      expect(cache.known('u3')).toBeUndefined();
      await vi.advanceTimersByTimeAsync(SKIN_RETRY_MS - 1);
      expect(await cache.lookup('u3')).toBeNull(); // still the failed lookup
      expect(ask).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(await cache.lookup('u3')).toBeNull(); // the channel threw
      await vi.advanceTimersByTimeAsync(SKIN_RETRY_MS);
      expect(await cache.lookup('u3')).toBe(PNG);
      expect(ask).toHaveBeenCalledTimes(3);
      await vi.advanceTimersByTimeAsync(0);
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      process.off('unhandledRejection', unhandled);
    }
  });

  it.each([['data:image/png;base64,AAAA")'], ['https://evil.example/x.png'], [42]])(
    'takes only the native form of a picture: %j',
    async (value) => {
      expect(await new SkinCache(async () => value).lookup('u4')).toBeNull();
    },
  );
});
