import { beforeAll, describe, expect, it, vi } from 'vitest';

type Bridge = typeof import('./bridge');
let bridge: Bridge;
const postMessage = vi.fn<(message: unknown) => Promise<unknown>>();

beforeAll(async () => {
  // The bridge looks for the native channel on window, as in the web view.
  (globalThis as Record<string, unknown>).window = {
    webkit: { messageHandlers: { zern: { postMessage } } },
  };
  bridge = await import('./bridge');
});

describe('invoke', () => {
  it('sends the command name with its arguments and resolves with the value', async () => {
    postMessage.mockResolvedValueOnce(JSON.stringify({ ok: true, value: { max_ram_mb: 4096 } }));
    await expect(bridge.invoke('get_settings')).resolves.toEqual({ max_ram_mb: 4096 });
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: 'get_settings', args: {} });

    postMessage.mockResolvedValueOnce('{"ok":true,"value":null}');
    await expect(bridge.invoke('play', { server: 'tfg' })).resolves.toBeNull();
    expect(postMessage).toHaveBeenLastCalledWith({ cmd: 'play', args: { server: 'tfg' } });
  });

  it.each([
    ['a user text', 'Нужно войти заново'],
    ['an object', { code: 1 }],
    ['null', null],
  ])('rejects with the error value unchanged (%s)', async (_name, error) => {
    postMessage.mockResolvedValueOnce(JSON.stringify({ ok: false, error }));
    await expect(bridge.invoke('servers')).rejects.toEqual(error);
  });

  it('keeps the member order of the reply text', async () => {
    postMessage.mockResolvedValueOnce(
      '{"ok":true,"value":{"settings":{"ram_mb":6144,"java_path":null,"jvm_args":""},"max_ram_mb":1}}',
    );
    const value = (await bridge.invoke('get_settings')) as Record<string, Record<string, unknown>>;
    expect(Object.keys(value)).toEqual(['settings', 'max_ram_mb']);
    expect(Object.keys(value.settings)).toEqual(['ram_mb', 'java_path', 'jvm_args']);
  });

  it.each([['nonsense'], ['{"ok":'], [{ ok: true, value: 1 }], [null]])(
    'rejects a malformed reply instead of resolving with it (%j)',
    async (raw) => {
      postMessage.mockResolvedValueOnce(raw);
      await expect(bridge.invoke('servers')).rejects.toBe('Нет связи с лаунчером');
    },
  );
});

describe('events', () => {
  it('delivers a batch in order to every listener until it unlistens', async () => {
    const seen: string[] = [];
    const stopA = await bridge.listen<string>('game-log', (e) => seen.push(`a:${e.payload}`));
    await bridge.listen<string>('game-log', (e) => seen.push(`b:${e.payload}`));
    await bridge.listen<unknown>('game-exit', (e) => seen.push(`exit:${e.event}`));

    const deliver = (globalThis as unknown as { window: { __zernEvents: Bridge['deliverEvents'] } })
      .window.__zernEvents;
    deliver([
      ['game-log', 'one'],
      ['game-exit', { code: 0 }],
      ['game-log', 'two'],
    ]);
    stopA();
    deliver([['game-log', 'three']]);

    expect(seen).toEqual(['a:one', 'b:one', 'exit:game-exit', 'a:two', 'b:two', 'b:three']);
  });
});

describe('assetUrl', () => {
  it.each([
    ['/home/p/shot 1.png', 'asset://localhost/%2Fhome%2Fp%2Fshot%201.png'],
    ['/data/Скрин#?.png', 'asset://localhost/%2Fdata%2F%D0%A1%D0%BA%D1%80%D0%B8%D0%BD%23%3F.png'],
  ])('encodes %s as one path segment', (path, url) => {
    expect(bridge.assetUrl(path)).toBe(url);
  });
});
