import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../bridge';
import { FakeNative, Rejection, SETTINGS } from '../test/fake_native';
import { SettingsScreen, type SaveSlot } from './settings_screen';

let native: FakeNative;
let dirty: boolean[];
let slot: SaveSlot;
let reloads: number;

async function mount(stored: Partial<Settings> = {}, max = 14336) {
  native.on('get_settings', () => ({ settings: { ...SETTINGS, ...stored }, max_ram_mb: max }));
  dirty = [];
  reloads = 0;
  slot = { current: async () => true };
  const view = render(
    <SettingsScreen
      hidden={false}
      onDirty={(value) => dirty.push(value)}
      saveSlot={slot}
      onSaved={() => (reloads += 1)}
    />,
  );
  await vi.advanceTimersByTimeAsync(0);
  return view;
}

const saves = () => native.named('save_settings').map((call) => call.args.settings as Settings);
const input = (name: string) => document.querySelector<HTMLInputElement>(`[name="${name}"]`)!;

beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative().on('save_settings', (args) => args.settings);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('settings screen', () => {
  it('shows a stored memory above the maximum as the maximum and saves it so', async () => {
    await mount({ ram_mb: 30000 }, 14336);
    expect(input('ram_mb') ?? document.querySelector('#set-ram')).toBeTruthy();
    const range = document.querySelector<HTMLInputElement>('#set-ram')!;
    expect(range.value).toBe('14336');
    expect(screen.getByText('14 ГБ, максимум 14')).toBeTruthy();
    fireEvent.click(input('fullscreen'));
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toHaveLength(1);
    expect(saves()[0].ram_mb).toBe(14336);
  });

  it('sends three whole records for three quick switches, each after the one before', async () => {
    await mount();
    // None has answered when the next switch is flipped; the next save waits for the answer,
    // so the records land in the order they were made.
    const waiting = native.deferred('save_settings');
    for (const name of ['fullscreen', 'close_on_launch', 'channel']) {
      fireEvent.click(input(name));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(saves()).toHaveLength(1);
    waiting[0].resolve({ ...SETTINGS, fullscreen: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toHaveLength(2);
    waiting[1].resolve({ ...SETTINGS, fullscreen: true, close_on_launch: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toEqual([
      { ...SETTINGS, fullscreen: true },
      { ...SETTINGS, fullscreen: true, close_on_launch: false },
      { ...SETTINGS, fullscreen: true, close_on_launch: false, channel: 'beta' },
    ]);
    for (const record of saves()) expect(Object.keys(record)).toEqual(Object.keys(SETTINGS));
  });

  it('saves a cleared Java path as null 800 ms after the last keystroke', async () => {
    await mount({ java_path: '/usr/bin/java' });
    fireEvent.input(input('java_path'), { target: { value: '/usr/bin/jav' } });
    await vi.advanceTimersByTimeAsync(500);
    fireEvent.input(input('java_path'), { target: { value: '' } });
    await vi.advanceTimersByTimeAsync(799);
    expect(saves()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves()).toEqual([{ ...SETTINGS, java_path: null }]);
  });

  it('keeps a newer change when an older save fails', async () => {
    await mount();
    const waiting = native.deferred('save_settings');
    fireEvent.click(input('fullscreen'));
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toHaveLength(1);

    const range = document.querySelector<HTMLInputElement>('#set-ram')!;
    fireEvent.input(range, { target: { value: '8192' } });
    waiting[0].reject('Недопустимые аргументы JVM');
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('alert').textContent).toContain(
      'Не удалось сохранить: Недопустимые аргументы JVM',
    );
    expect(dirty.at(-1)).toBe(true);

    await vi.advanceTimersByTimeAsync(600);
    expect(saves()).toHaveLength(2);
    expect(saves()[1]).toEqual({ ...SETTINGS, fullscreen: true, ram_mb: 8192 });
    waiting[1].resolve({ ...SETTINGS, fullscreen: true, ram_mb: 8192 });
    await vi.advanceTimersByTimeAsync(0);
    expect(dirty.at(-1)).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('ignores an older success while a newer change waits', async () => {
    await mount();
    const waiting = native.deferred('save_settings');
    fireEvent.click(input('fullscreen'));
    await vi.advanceTimersByTimeAsync(0);
    fireEvent.input(input('width'), { target: { value: '1280' } });
    waiting[0].resolve({ ...SETTINGS, fullscreen: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(dirty.at(-1)).toBe(true);
    expect(document.querySelector('.save-state.on')).toBeNull();
    await vi.advanceTimersByTimeAsync(600);
    expect(saves()[1]).toEqual({ ...SETTINGS, fullscreen: true, width: 1280 });
  });

  it('does not bring back an older record that failed after a newer one was taken', async () => {
    await mount();
    const waiting = native.deferred('save_settings');
    fireEvent.click(input('fullscreen'));
    await vi.advanceTimersByTimeAsync(0);
    fireEvent.click(input('channel'));
    await vi.advanceTimersByTimeAsync(0);
    waiting[0].reject('Нет соединения с сервером');
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(saves()).toHaveLength(2);
    waiting[1].resolve({ ...SETTINGS, fullscreen: true, channel: 'beta' });
    await vi.advanceTimersByTimeAsync(0);
    expect(dirty.at(-1)).toBe(false);
    expect(screen.queryByRole('alert')).toBeNull();
    // Nothing is pending: a tab change leaves at once, sending nothing.
    await expect(slot.current()).resolves.toBe(true);
    expect(saves()).toHaveLength(2);
  });

  it('shows "Сохранено" after a save and hides it 2200 ms later', async () => {
    await mount();
    fireEvent.click(input('fullscreen'));
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector('.save-state.on')?.textContent).toBe('Сохранено');
    await vi.advanceTimersByTimeAsync(2199);
    expect(document.querySelector('.save-state.on')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(document.querySelector('.save-state.on')).toBeNull();
  });

  it.each<[string, string, string | null]>([
    ['width', '1920 ', null],
    ['width', '19a0', 'Ширина: только цифры.'],
    ['width', '100', 'Ширина: от 320 до 7680.'],
    ['height', '5000', 'Высота: от 240 до 4320.'],
  ])('checks the %s text %j after the field loses the focus', async (field, text, line) => {
    await mount();
    fireEvent.input(input(field), { target: { value: text } });
    expect(document.querySelector('.field-err')).toBeNull();
    await vi.advanceTimersByTimeAsync(600);
    expect(saves()).toHaveLength(line ? 0 : 1);
    fireEvent.blur(input(field));
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector('.field-err')?.textContent ?? null).toBe(line);
    expect(input(field).getAttribute('aria-invalid')).toBe(line ? 'true' : 'false');
  });

  it('points each size field to its own part of the error line', async () => {
    await mount();
    fireEvent.input(input('width'), { target: { value: '19a0' } });
    fireEvent.blur(input('width'));
    fireEvent.input(input('height'), { target: { value: '100' } });
    fireEvent.blur(input('height'));
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector('.field-err')?.textContent).toBe(
      'Ширина: только цифры. Высота: от 240 до 4320.',
    );
    const part = (name: string) =>
      document.getElementById(input(name).getAttribute('aria-describedby') ?? '')?.textContent;
    expect(part('width')).toBe('Ширина: только цифры.');
    expect(part('height')).toBe('Высота: от 240 до 4320.');
  });

  it('labels every group with a heading that exists', async () => {
    await mount();
    // The attribute is a list of ids separated by blanks.
    const names = [...document.querySelectorAll('[role="group"]')].map((group) =>
      group
        .getAttribute('aria-labelledby')!
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? `(no ${id})`)
        .join(' '),
    );
    expect(names).toEqual(['Память', 'Экран игры', 'Лаунчер', 'Java']);
  });

  it('saves the API address only when the field loses the focus', async () => {
    await mount();
    native.on('save_settings', () =>
      new Rejection('Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки.'),
    );
    fireEvent.input(input('api_base'), { target: { value: 'http://api.zern.test' } });
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toHaveLength(0);
    fireEvent.blur(input('api_base'));
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toEqual([{ ...SETTINGS, api_base: 'http://api.zern.test' }]);
    expect(screen.getByRole('alert').textContent).toContain('Не удалось сохранить: Адрес API');
    // The tab change asks again, and is refused again.
    await expect(slot.current()).resolves.toBe(false);
    expect(saves()).toHaveLength(2);
  });

  it('offers a retry when the settings cannot be read', async () => {
    native.on('get_settings', () => new Rejection('Нет связи'));
    render(<SettingsScreen hidden={false} onDirty={() => {}} saveSlot={{ current: async () => true }} />);
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('alert').textContent).toContain('Не удалось прочитать настройки: Нет связи');
    native.on('get_settings', () => ({ settings: SETTINGS, max_ram_mb: 8192 }));
    fireEvent.click(screen.getByText('Повторить'));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByText('Сохраняются автоматически и действуют для всех серверов.')).toBeTruthy();
  });

  it('switches the night theme without any native call and remembers it', async () => {
    await mount();
    fireEvent.click(input('night'));
    expect(document.documentElement.getAttribute('data-server')).toBe('rpg');
    expect(window.localStorage.getItem('zern.world')).toBe('rpg');
    fireEvent.click(input('night'));
    expect(document.documentElement.getAttribute('data-server')).toBe('tfg');
    expect(window.localStorage.getItem('zern.world')).toBe('tfg');
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves()).toHaveLength(0);
  });
});

// The screen goes away with the session (a sign-out, or a command asking to sign in again).
describe('settings screen going away', () => {
  it('sends a width still waiting for its timer, once', async () => {
    const view = await mount();
    fireEvent.input(input('width'), { target: { value: '1280' } });
    await vi.advanceTimersByTimeAsync(300);
    view.unmount();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toEqual([{ ...SETTINGS, width: 1280 }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toHaveLength(1);
  });

  it.each<[string, string, Partial<Settings>]>([
    ['java_path', '/opt/jdk/bin/java', { java_path: '/opt/jdk/bin/java' }],
    ['jvm_args', '-Xss4m', { jvm_args: '-Xss4m' }],
    ['data_dir', '/home/player/zern', { data_dir: '/home/player/zern' }],
    ['api_base', 'https://api2.zern.test', { api_base: 'https://api2.zern.test' }],
  ])('saves the %s field edited but not left', async (name, text, change) => {
    const view = await mount();
    fireEvent.input(input(name), { target: { value: text } });
    view.unmount();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toEqual([{ ...SETTINGS, ...change }]);
  });

  it.each<[string, () => Promise<void>, number]>([
    ['nothing was changed', async () => {}, 0],
    [
      'the last change is saved already',
      async () => {
        fireEvent.click(input('fullscreen'));
        await vi.advanceTimersByTimeAsync(0);
      },
      1,
    ],
    [
      'only an invalid width was typed',
      async () => {
        fireEvent.input(input('width'), { target: { value: '19a0' } });
      },
      0,
    ],
  ])('sends nothing more when %s', async (_name, before, count) => {
    const view = await mount();
    await before();
    expect(saves()).toHaveLength(count);
    view.unmount();
    await vi.advanceTimersByTimeAsync(5000);
    expect(saves()).toHaveLength(count);
  });

  it('sends a change made during a save after that save has answered', async () => {
    const view = await mount();
    const waiting = native.deferred('save_settings');
    fireEvent.click(input('fullscreen'));
    await vi.advanceTimersByTimeAsync(0);
    fireEvent.input(input('width'), { target: { value: '1280' } });
    view.unmount();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toHaveLength(1);
    waiting[0].resolve({ ...SETTINGS, fullscreen: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toEqual([
      { ...SETTINGS, fullscreen: true },
      { ...SETTINGS, fullscreen: true, width: 1280 },
    ]);
  });

  it.each<[string, (answer: ReturnType<FakeNative['deferred']>[number]) => void]>([
    ['a success', (answer) => answer.resolve({ ...SETTINGS, width: 1280 })],
    ['a refusal', (answer) => answer.reject('Нет соединения с сервером')],
  ])('leaves the page alone when the save sent on the way out meets %s', async (_name, reply) => {
    const view = await mount();
    const waiting = native.deferred('save_settings');
    fireEvent.input(input('width'), { target: { value: '1280' } });
    view.unmount();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves()).toHaveLength(1);
    const flags = [...dirty];
    reply(waiting[0]);
    await vi.advanceTimersByTimeAsync(5000);
    // Neither the dirty flag nor the server list belongs to a session that has ended.
    expect(dirty).toEqual(flags);
    expect(reloads).toBe(0);
  });
});
