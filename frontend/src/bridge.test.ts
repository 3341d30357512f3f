import { describe, expect, it, vi } from 'vitest';
import {
  assetUrl,
  command_keys,
  currentWindow,
  deliverEvents,
  invoke,
  listen,
  type Command,
} from './bridge';
import { reply_to_page } from './test/fake_native';

function answer(raw: unknown) {
  const postMessage = vi.fn((message: { id: string }) => {
    queueMicrotask(() => reply_to_page(message.id, raw));
  });
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { zern: { postMessage } } };
  return postMessage;
}

describe('invoke', () => {
  it('sends the command name with its arguments and resolves with the value', async () => {
    let post = answer(JSON.stringify({ ok: true, value: { max_ram_mb: 4096 } }));
    await expect(invoke('get_settings')).resolves.toEqual({ max_ram_mb: 4096 });
    expect(post).toHaveBeenLastCalledWith({ id: expect.any(String), cmd: 'get_settings', args: {} });

    post = answer('{"ok":true,"value":null}');
    await expect(invoke('play', { server: 'tfg' })).resolves.toBeNull();
    expect(post).toHaveBeenLastCalledWith({ id: expect.any(String), cmd: 'play', args: { server: 'tfg' } });
  });

  it.each([
    ['a user text', 'Нужно войти заново'],
    ['an object', { code: 1 }],
    ['null', null],
  ])('rejects with the error value unchanged (%s)', async (_name, error) => {
    answer(JSON.stringify({ ok: false, error }));
    await expect(invoke('servers')).rejects.toEqual(error);
  });

  it('keeps the member order of the reply text', async () => {
    answer(
      '{"ok":true,"value":{"settings":{"ram_mb":6144,"java_path":null,"jvm_args":""},"max_ram_mb":1}}',
    );
    const value = await invoke('get_settings');
    expect(Object.keys(value)).toEqual(['settings', 'max_ram_mb']);
    expect(Object.keys(value.settings)).toEqual(['ram_mb', 'java_path', 'jvm_args']);
  });

  it.each([['nonsense'], ['{"ok":'], [{ ok: true, value: 1 }], [null]])(
    'rejects a malformed reply instead of resolving with it (%j)',
    async (raw) => {
      answer(raw);
      await expect(invoke('servers')).rejects.toBe('Нет связи с лаунчером');
    },
  );

  it('answers each call with its own reply, in any order, and ignores a reply for no call', async () => {
    const ids: string[] = [];
    const post = vi.fn((message: { id: string }) => {
      ids.push(message.id);
    });
    (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { zern: { postMessage: post } } };
    const first = invoke('servers');
    const second = invoke('friends');
    expect(new Set(ids).size).toBe(2);
    reply_to_page('an-earlier-page-1', '{"ok":true,"value":"stray"}');
    reply_to_page(ids[1], '{"ok":true,"value":"friends"}');
    reply_to_page(ids[0], '{"ok":false,"error":"Нет соединения с сервером"}');
    await expect(second).resolves.toBe('friends');
    await expect(first).rejects.toBe('Нет соединения с сервером');
    // A second reply to an answered call changes nothing.
    reply_to_page(ids[1], '{"ok":true,"value":"again"}');
  });

  it('refuses misspelt commands and argument keys at compile time', () => {
    answer('{"ok":true,"value":null}');
    const calls = () => {
      // @ts-expect-error no such command
      void invoke('Play', { server: 'tfg' });
      // @ts-expect-error misspelt argument key
      void invoke('play', { sever: 'tfg' });
      // @ts-expect-error a required argument is missing
      void invoke('play');
      // @ts-expect-error a command without arguments takes none
      void invoke('servers', { server: 'tfg' });
      // @ts-expect-error enabled is a boolean
      void invoke('set_mod_enabled', { server: 'tfg', path: 'mods/a.jar', enabled: 'true' });
    };
    expect(calls).toBeTypeOf('function');
  });

  it('lists argument keys for every command of the map', () => {
    const names: Command[] = Object.keys(command_keys) as Command[];
    expect(names).toHaveLength(26);
    expect(command_keys.auto_report).toEqual({
      kind: 'text',
      source: 'text',
      message: 'text',
      serverId: 'text_or_null',
    });
  });
});

describe('events', () => {
  it('delivers a batch in order to every listener until it unlistens', async () => {
    const seen: string[] = [];
    const stopA = await listen('game-log', (e) => seen.push(`a:${e.payload}`));
    const stopB = await listen('game-log', (e) => seen.push(`b:${e.payload}`));
    const stopExit = await listen('game-exit', (e) => seen.push(`exit:${e.payload.code}`));

    const deliver = (window as unknown as { __zernEvents: typeof deliverEvents }).__zernEvents;
    deliver([
      ['game-log', 'one'],
      ['game-exit', { server: 'tfg', code: 0, error: null }],
      ['game-log', 'two'],
    ]);
    stopA();
    deliver([['game-log', 'three']]);
    stopB();
    stopExit();

    expect(seen).toEqual(['a:one', 'b:one', 'exit:0', 'a:two', 'b:two', 'b:three']);
  });

  it('hands the window events of the shell to their listeners', async () => {
    const seen: unknown[] = [];
    const stopResize = await currentWindow.onResized(() => seen.push('resized'));
    const stopFocus = await currentWindow.onFocusChanged((focused) => seen.push(focused));
    deliverEvents([
      ['zern://resize', { width: 900, height: 700 }],
      ['zern://focus', true],
      ['zern://focus', false],
    ]);
    stopResize();
    stopFocus();
    expect(seen).toEqual(['resized', true, false]);
  });
});

describe('assetUrl', () => {
  it.each([
    ['/home/p/shot 1.png', 'asset://localhost/%2Fhome%2Fp%2Fshot%201.png'],
    ['/data/Скрин#?.png', 'asset://localhost/%2Fdata%2F%D0%A1%D0%BA%D1%80%D0%B8%D0%BD%23%3F.png'],
  ])('encodes %s as one path segment', (path, url) => {
    expect(assetUrl(path)).toBe(url);
  });
});
