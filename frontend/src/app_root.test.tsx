import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppRoot } from './app_root';
import { FakeNative, Rejection, SETTINGS } from './test/fake_native';

const STEVE = { id: '1', nickname: 'Steve', uuid: 'u-1' };
let native: FakeNative;

async function mount() {
  render(<AppRoot />);
  await vi.advanceTimersByTimeAsync(0);
}
const tab = (id: string) => document.getElementById(`t-${id}`) as HTMLButtonElement;
const selected = () => document.querySelector('[role="tab"][aria-selected="true"]')?.id;

beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative()
    .on('plugin:app|version', () => '0.2.9')
    .on('plugin:window|is_maximized', () => false)
    .on('get_settings', () => ({ settings: SETTINGS, max_ram_mb: 14336 }))
    .on('save_settings', (args) => args.settings);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('restore at start', () => {
  it('waits on the start screen, then shows the main layout for a restored player', async () => {
    const waiting = native.deferred('restore_session');
    await mount();
    expect(screen.getByText('Проверяем вход…')).toBeTruthy();
    expect(document.querySelector('.lw-side')).toBeNull();
    waiting[0].resolve(STEVE);
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector('.me-name')?.textContent).toBe('Steve');
    expect(document.querySelector('.ver')?.textContent).toBe('Лаунчер 0.2.9');
  });

  it.each<[string, unknown]>([
    ['nothing stored', null],
    ['the session is gone', new Rejection('Нужно войти заново')],
  ])('goes to sign-in without an error when %s', async (_name, reply) => {
    native.on('restore_session', () => reply);
    await mount();
    expect(screen.getByRole('heading', { name: 'Вход в лаунчер', level: 2 })).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['Нет соединения с сервером', 'Проверь интернет и нажми «Повторить».'],
    [
      'Хранилище ключей недоступно',
      'Система не дала доступ к сохранённому входу. Разреши лаунчеру доступ к связке ключей или войди заново.',
    ],
  ])('shows the error card for %j and retries', async (error, hint) => {
    native.on('restore_session', () => new Rejection(error));
    await mount();
    expect(screen.getByRole('alert').textContent).toContain(`${error}. ${hint}`);
    native.on('restore_session', () => STEVE);
    fireEvent.click(screen.getByText('Повторить'));
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('restore_session')).toHaveLength(2);
    expect(document.querySelector('.me-name')?.textContent).toBe('Steve');
  });

  it('signs out from the error card after confirmation, ignoring a failed logout', async () => {
    native
      .on('restore_session', () => new Rejection('Нет соединения с сервером'))
      .on('logout', () => new Rejection('Нет соединения с сервером'));
    await mount();
    fireEvent.click(screen.getByText('Выйти и войти заново'));
    expect(screen.getByText('Выйти и войти заново?')).toBeTruthy();
    fireEvent.click(document.querySelector('[data-confirm]')!);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('logout')).toHaveLength(1);
    expect(screen.getByRole('heading', { name: 'Вход в лаунчер', level: 2 })).toBeTruthy();
    expect(document.querySelector('.toast')).toBeNull();
  });
});

describe('tabs', () => {
  beforeEach(() => {
    native.on('restore_session', () => STEVE);
  });

  it.each<[string, string, string]>([
    ['mods', 'ArrowDown', 'home'],
    ['mods', 'ArrowRight', 'home'],
    ['home', 'ArrowUp', 'mods'],
    ['home', 'ArrowLeft', 'mods'],
    ['servers', 'End', 'mods'],
    ['mods', 'Home', 'home'],
    ['home', 'ArrowDown', 'servers'],
  ])('from %s, %s selects %s and focuses it', async (from, key, to) => {
    await mount();
    fireEvent.click(tab(from));
    await vi.advanceTimersByTimeAsync(0);
    fireEvent.keyDown(tab(from), { key });
    await vi.advanceTimersByTimeAsync(0);
    expect(selected()).toBe(`t-${to}`);
    expect(document.activeElement?.id).toBe(`t-${to}`);
    expect(document.getElementById(`p-${to}`)?.hidden).toBe(false);
    expect(document.querySelector('h1.sr-only')?.textContent).toBe(
      { home: 'Главная', servers: 'Серверы', settings: 'Настройки', mods: 'Моды' }[to],
    );
  });

  it('stays on the settings while a change fails to save, and leaves once it is saved', async () => {
    await mount();
    fireEvent.click(tab('settings'));
    await vi.advanceTimersByTimeAsync(0);
    native.on('save_settings', () => new Rejection('Недопустимые аргументы JVM'));
    fireEvent.input(document.querySelector('[name="jvm_args"]')!, { target: { value: '-jar x' } });

    fireEvent.click(tab('home'));
    await vi.advanceTimersByTimeAsync(0);
    expect(selected()).toBe('t-settings');
    expect(screen.getByRole('alert').textContent).toContain(
      'Не удалось сохранить: Недопустимые аргументы JVM',
    );

    native.on('save_settings', (args) => args.settings);
    fireEvent.click(tab('home'));
    await vi.advanceTimersByTimeAsync(0);
    expect(selected()).toBe('t-home');
    expect(document.activeElement?.id).toBe('t-home');
    expect(native.named('save_settings').at(-1)?.args.settings).toEqual({
      ...SETTINGS,
      jvm_args: '-jar x',
    });
  });
  // The press on the tab takes the focus from the field, whose blur starts the save; the click
  // that follows must wait for that save's answer.
  it.each<[string, string, string | null]>([
    ['api_base', 'http://api.zern.test', 'Адрес API должен начинаться с https. HTTP разрешён только для локальной разработки.'],
    ['api_base', 'https://api2.zern.test', null],
    ['data_dir', '/etc', 'Недопустимая папка игры'],
    ['data_dir', '/home/steve/Игры', null],
  ])('%s typed as %j and left by a click on a tab at once', async (name, value, refusal) => {
    await mount();
    fireEvent.click(tab('settings'));
    await vi.advanceTimersByTimeAsync(0);
    const answers = native.deferred('save_settings');
    const field = document.querySelector<HTMLInputElement>(`[name="${name}"]`)!;
    field.focus();
    fireEvent.input(field, { target: { value } });
    tab('home').focus();
    fireEvent.click(tab('home'));
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('save_settings').map((call) => call.args.settings)).toEqual([
      { ...SETTINGS, [name]: value },
    ]);
    expect(selected()).toBe('t-settings');

    if (refusal) answers[0].reject(refusal);
    else answers[0].resolve({ ...SETTINGS, [name]: value });
    await vi.advanceTimersByTimeAsync(0);
    if (refusal) {
      expect(selected()).toBe('t-settings');
      expect(screen.getByRole('alert').textContent).toContain(`Не удалось сохранить: ${refusal}`);
    } else {
      expect(selected()).toBe('t-home');
      expect(native.named('save_settings')).toHaveLength(1);
    }
  });
});

describe('sign-out', () => {
  beforeEach(() => {
    native.on('restore_session', () => STEVE);
  });

  it('asks first; "Отмена" keeps the player signed in', async () => {
    await mount();
    fireEvent.click(screen.getByText('Выйти'));
    expect(screen.getByText('Выйти из аккаунта?')).toBeTruthy();
    fireEvent.click(screen.getByText('Отмена'));
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector('dialog')).toBeNull();
    expect(native.named('logout')).toHaveLength(0);
    expect(document.querySelector('.me-name')?.textContent).toBe('Steve');
  });

  it('a rejected logout still signs out, with the warning above the form', async () => {
    native.on('logout', () => new Rejection('Сервер не отвечает'));
    await mount();
    fireEvent.click(screen.getByText('Выйти'));
    fireEvent.click(document.querySelector('[data-confirm]')!);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('logout')).toHaveLength(1);
    expect(screen.getByRole('heading', { name: 'Вход в лаунчер', level: 2 })).toBeTruthy();
    expect(document.querySelector('.toast')?.textContent).toBe(
      'Ты вышел из аккаунта на этом устройстве. Сайт пока не подтвердил выход: Сервер не отвечает',
    );

    // The next sign-in clears the warning.
    native.on('login', () => STEVE);
    fireEvent.submit(document.querySelector('form')!);
    await vi.advanceTimersByTimeAsync(0);
    expect(document.querySelector('.toast')).toBeNull();
    expect(document.querySelector('.me-name')?.textContent).toBe('Steve');
  });
});

describe('update banner', () => {
  it('offers a found version and shows a failed installation with the manual link', async () => {
    native
      .on('restore_session', () => null)
      .on('check_update', () => '0.3.0')
      .on('install_update', () => new Rejection('Подпись обновления не сходится'));
    await mount();
    expect(screen.getByText('Вышла версия лаунчера 0.3.0')).toBeTruthy();
    fireEvent.click(screen.getByText('Обновить и перезапустить'));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByText('Не удалось обновить лаунчер: Подпись обновления не сходится')).toBeTruthy();
    fireEvent.click(screen.getByText('Закрыть'));
    expect(screen.getByText('Обновить и перезапустить')).toBeTruthy();
  });
});
