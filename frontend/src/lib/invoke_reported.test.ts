import { describe, expect, it } from 'vitest';
import { FakeNative, Rejection } from '../test/fake_native';
import { install_error_hooks, invoke_reported } from './invoke_reported';

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('invoke_reported', () => {
  it('passes a reply through without logging anything', async () => {
    const native = new FakeNative().on('servers', () => []);
    await expect(invoke_reported('servers')).resolves.toEqual([]);
    await settle();
    expect(native.calls.map((call) => call.cmd)).toEqual(['servers']);
  });

  it.each<[string, string, Record<string, unknown>, unknown, string | null]>([
    ['a failed update is reported with its server', 'update_pack', { server: 'tfg' }, 'Нет сети', 'tfg'],
    ['a null server is reported as null', 'send_report', { server: null, message: 'm' }, 'Ой', null],
    ['a call without a server', 'servers', {}, 'Сервер недоступен', null],
  ])('%s', async (_name, cmd, args, error, serverId) => {
    const native = new FakeNative().on(cmd, () => new Rejection(error));
    // @ts-expect-error the cases mix commands
    await expect(invoke_reported(cmd, args)).rejects.toBe(error);
    await settle();
    expect(native.named('launcher_log').map((call) => call.args)).toEqual([
      { level: 'error', scope: `ipc:${cmd}`, message: error },
    ]);
    expect(native.named('auto_report').map((call) => call.args)).toEqual([
      { kind: 'error', source: 'frontend', message: error, serverId },
    ]);
  });

  it.each([['Остановлено'], ['Вход отменён'], ['ВХОД ОТМЕНЁН пользователем']])(
    'logs but does not report the cancellation %s',
    async (text) => {
      const native = new FakeNative().on('login_browser', () => new Rejection(text));
      await expect(invoke_reported('login_browser', { provider: 'zern' })).rejects.toBe(text);
      await settle();
      expect(native.named('launcher_log')).toHaveLength(1);
      expect(native.named('auto_report')).toHaveLength(0);
    },
  );

  it('passes a rejection object unchanged and reports its message', async () => {
    const error = { detail: 'x' };
    const native = new FakeNative().on('friends', () => new Rejection(error));
    await expect(invoke_reported('friends')).rejects.toEqual(error);
    await settle();
    expect(native.named('auto_report')[0].args.message).toBe('[object Object]');
  });

  it('cuts the message to 4000 units without splitting a surrogate pair', async () => {
    const long = 'я'.repeat(3999) + '😀' + 'tail';
    const native = new FakeNative().on('play', () => new Rejection(long));
    await expect(invoke_reported('play', { server: 'rpg' })).rejects.toBe(long);
    await settle();
    const logged = native.named('launcher_log')[0].args.message as string;
    expect(logged).toBe('я'.repeat(3999));
    expect(native.named('auto_report')[0].args.message).toBe(logged);
  });

  it('never reports the failures of the reporting commands themselves', async () => {
    const native = new FakeNative()
      .on('launcher_log', () => new Rejection('log down'))
      .on('auto_report', () => new Rejection('reports down'));
    await expect(
      invoke_reported('auto_report', { kind: 'error', source: 'frontend', message: 'm', serverId: null }),
    ).rejects.toBe('reports down');
    await settle();
    // The one report call is the caller's own; the failure adds only a log line.
    expect(native.named('auto_report')).toHaveLength(1);
    expect(native.named('launcher_log')).toHaveLength(1);
  });

  it('keeps the caller\'s rejection when logging and reporting fail too', async () => {
    new FakeNative()
      .on('servers', () => new Rejection('Нет сети'))
      .on('launcher_log', () => new Rejection('log down'))
      .on('auto_report', () => new Rejection('reports down'));
    await expect(invoke_reported('servers')).rejects.toBe('Нет сети');
    await settle();
  });
});

describe('install_error_hooks', () => {
  it('installs once and logs and reports uncaught errors and rejections', async () => {
    const native = new FakeNative();
    install_error_hooks();
    install_error_hooks();

    window.dispatchEvent(
      new ErrorEvent('error', {
        message: 'boom',
        filename: 'zern://localhost/assets/index.js',
        lineno: 3,
        colno: 7,
        error: new Error('boom'),
      }),
    );
    window.dispatchEvent(new ErrorEvent('error', { message: '' }));
    const rejection = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.defineProperty(rejection, 'reason', { value: 'Сервер ответил 500' });
    window.dispatchEvent(rejection);
    await settle();

    expect(native.calls.map((call) => [call.cmd, call.args])).toEqual([
      ['launcher_log', { level: 'error', scope: 'window.onerror', message: 'boom' }],
      ['auto_report', { kind: 'crash', source: 'frontend', message: 'boom', serverId: null }],
      [
        'launcher_log',
        { level: 'error', scope: 'window.onerror', message: 'zern://localhost/assets/index.js:3:7' },
      ],
      ['launcher_log', { level: 'error', scope: 'window.onerror', message: 'Неизвестная ошибка интерфейса' }],
      [
        'auto_report',
        { kind: 'crash', source: 'frontend', message: 'Неизвестная ошибка интерфейса', serverId: null },
      ],
      ['launcher_log', { level: 'error', scope: 'window.onerror', message: '?:0:0' }],
      ['launcher_log', { level: 'error', scope: 'unhandledrejection', message: 'Сервер ответил 500' }],
      [
        'auto_report',
        { kind: 'error', source: 'frontend', message: 'Сервер ответил 500', serverId: null },
      ],
    ]);
    expect(window.__zernErrors).toBe(true);
  });
});
