import { describe, expect, it } from 'vitest';
import { row } from '../test/fixtures';
import { read_servers, selected_server, ServerListLoader } from './server_list';

// A loader whose requests the test answers one by one, in any order.
function harness() {
  const requests: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const seen: string[] = [];
  const loader = new ServerListLoader(
    () => new Promise((resolve, reject) => requests.push({ resolve, reject })),
    {
      started: () => seen.push('started'),
      list: (rows) => seen.push(`list ${rows.map((r) => r.id).join(',')}`),
      error: (text) => seen.push(`error ${text}`),
      need_login: () => seen.push('sign-in'),
    },
  );
  return { loader, requests, seen };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('load_servers', () => {
  it('keeps the second list when two replies come back in reverse order', async () => {
    const { loader, requests, seen } = harness();
    loader.load();
    loader.load();
    requests[1].resolve([{ id: 'second' }]);
    await settle();
    requests[0].resolve([{ id: 'first' }]);
    await settle();
    expect(seen).toEqual(['started', 'started', 'list second']);
  });

  it.each<[string, unknown]>([
    ['a stale failure', 'Нет соединения с сервером'],
    ['a stale need-login', 'Нужно войти заново'],
  ])('ignores %s', async (_name, rejection) => {
    const { loader, requests, seen } = harness();
    loader.load();
    loader.load();
    requests[0].reject(rejection);
    await settle();
    requests[1].resolve([{ id: 'tfg' }]);
    await settle();
    expect(seen).toEqual(['started', 'started', 'list tfg']);
  });

  it.each<[unknown, string]>([
    ['Нет соединения с сервером', 'error Нет соединения с сервером'],
    ['Нужно войти заново', 'sign-in'],
    [{ weird: true }, 'error Что-то пошло не так'],
  ])('reports the latest failure %j', async (rejection, outcome) => {
    const { loader, requests, seen } = harness();
    loader.load();
    requests[0].reject(rejection);
    await settle();
    expect(seen).toEqual(['started', outcome]);
  });

  it('drops a reply that comes after sign-out', async () => {
    const { loader, requests, seen } = harness();
    loader.load();
    loader.invalidate();
    requests[0].resolve([{ id: 'previous player' }]);
    await settle();
    expect(seen).toEqual(['started']);
  });
});

describe('server rows at the boundary', () => {
  it('reads what the list holds and leaves out rows without an id', () => {
    const rows = read_servers([
      { id: 'tfg', name: 'TFG', online: 3, max: null, state: 'ready', latest_size: 5 },
      { id: 'bare' },
      { name: 'no id' },
      { id: '' },
      'junk',
    ]);
    expect(rows.map((r) => r.id)).toEqual(['tfg', 'bare']);
    expect(rows[1]).toMatchObject({
      name: 'bare',
      status: '',
      state: '',
      online: null,
      max: null,
      ping_ms: null,
      installed: null,
      latest: null,
      latest_size: null,
    });
  });

  it.each([[null], [{ items: [] }], ['[]']])('a reply that is not a list is empty: %j', (reply) => {
    expect(read_servers(reply)).toEqual([]);
  });
});

describe('selected server', () => {
  const list = [
    row({ id: 'sky', state: 'soon' }),
    row({ id: 'tfg' }),
    row({ id: 'rpg', state: 'missing' }),
  ];
  it.each<[string | null, string | null]>([
    ['rpg', 'rpg'],
    ['sky', 'sky'],
    ['gone', 'tfg'],
    [null, 'tfg'],
  ])('stored %j shows %j', (stored, shown) => {
    expect(selected_server(list, stored)?.id ?? null).toBe(shown);
  });

  it('falls back to the first server when every one is soon, and to none without a list', () => {
    expect(selected_server([row({ id: 'a', state: 'soon' }), row({ id: 'b', state: 'soon' })], 'x')?.id).toBe('a');
    expect(selected_server([], 'x')).toBeNull();
    expect(selected_server(null, 'x')).toBeNull();
  });
});
