// The page-wide game and update state as the root keeps it: the action buttons, the native
// events, the toast, the crash dialog, and the server list's loads.
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppRoot } from '../app_root';
import { deliverEvents, type ServerRow } from '../bridge';
import { FakeNative, Rejection, SETTINGS } from '../test/fake_native';
import { row } from '../test/fixtures';
import { NEED_LOGIN } from '../lib/errors';

const STEVE = { id: '1', nickname: 'Steve', uuid: '11111111-2222-3333-4444-555555555555' };
let native: FakeNative;
let list: ServerRow[];

// Replies chain a few promises, and effects of a render outside an event wait for a frame.
const settle = async () => {
  for (let i = 0; i < 4; i++) await vi.advanceTimersByTimeAsync(20);
};
const home = () => document.querySelector('[data-panel=home]') as HTMLElement;
const mainButton = () => document.querySelector('[data-home-play]') as HTMLButtonElement;
const card = (id: string) => document.querySelector(`[data-pack="${id}"]`) as HTMLElement;
const progress = (server: string, phase: string, done = 0, total = 0, speed = 0) =>
  deliverEvents([['pack-progress', { server, phase, done, total, speed }]]);

async function mount() {
  render(<AppRoot />);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  list = [
    row({ id: 'tfg', state: 'missing', installed: null, latest: '1.0.0', latest_size: 367_001_600 }),
    row({ id: 'rpg', name: 'Арканум', state: 'ready', installed: '3.0.0', latest: '3.0.0' }),
  ];
  native = new FakeNative()
    .on('plugin:app|version', () => '0.2.9')
    .on('plugin:window|is_maximized', () => false)
    .on('get_settings', () => ({ settings: SETTINGS, max_ram_mb: 14336 }))
    .on('restore_session', () => STEVE)
    .on('servers', () => list)
    .on('news', () => [])
    .on('friends', () => ({ friends: [], incoming: [] }))
    .on('my_settlement', () => ({ settlement: null }))
    .on('list_mods', () => [])
    .on('list_screenshots', () => []);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('installing a pack', () => {
  it('marks the server at once, follows the phases, pauses, and a cancel shows nothing', async () => {
    const updates = native.deferred('update_pack');
    await mount();
    expect(mainButton().textContent).toBe('Установить · 350 МБ');
    fireEvent.click(mainButton());
    await settle();
    expect(native.named('update_pack')[0].args).toEqual({ server: 'tfg' });
    expect(home().querySelector('[data-home-state]')?.textContent).toBe('Обновляем сборку до 1.0.0');
    expect(home().querySelector('.dl-head b')?.textContent).toBe('Скачиваем сборку');
    expect(home().querySelector('.bar-ind')).not.toBeNull();
    expect(card('tfg').querySelector('[data-upd]')).not.toBeNull();

    progress('tfg', 'pack');
    progress('tfg', 'progress', 50 * 1048576, 200 * 1048576, 1_572_864);
    await settle();
    expect(home().querySelector('[data-p]')?.textContent).toBe('25%');
    expect(home().querySelector('.dl-foot')?.textContent).toBe('50 МБ из 200 МБ · 1,5 МБ/с');
    const bar = home().querySelector('[role=progressbar]')!;
    expect(bar.getAttribute('aria-valuenow')).toBe('25');
    expect(bar.getAttribute('aria-label')).toBe('Скачиваем сборку: TerraFirmaGreg');

    progress('tfg', 'java');
    await settle();
    expect(home().querySelector('.dl-head b')?.textContent).toBe('Готовим Java');
    progress('tfg', 'progress', 60, 100, 0);
    await settle();
    expect(home().querySelector('.dl-head b')?.textContent).toBe('Готовим Java');
    expect(home().querySelector('[data-p]')?.textContent).toBe('60%');

    fireEvent.click(home().querySelector('[data-pause]')!);
    await settle();
    expect(native.named('pause_update')[0].args).toEqual({ server: 'tfg' });
    expect(home().querySelector('.dl-head b')?.textContent).toBe('Пауза');
    expect(home().querySelector('[data-pause]')?.getAttribute('aria-pressed')).toBe('true');
    // The card shows the same update, paused.
    expect(card('tfg').querySelector('.dl.is-paused')).not.toBeNull();

    const loads = native.named('servers').length;
    fireEvent.click(home().querySelector('[data-cancel]')!);
    await settle();
    expect(native.named('cancel_update')[0].args).toEqual({ server: 'tfg' });
    expect(home().querySelector('.dl-head b')?.textContent).toBe('Скачиваем сборку');
    expect(home().querySelector('[data-p]')).toBeNull();
    progress('tfg', 'stopped');
    updates[0].reject('Остановлено');
    await settle();
    expect(document.querySelector('.alert')).toBeNull();
    expect(document.querySelector('.toast')).toBeNull();
    expect(native.named('servers').length).toBe(loads + 2); // the stopped event and the settling
    expect(native.named('auto_report')).toHaveLength(0);
    expect(mainButton().textContent).toBe('Установить · 350 МБ');
  });

  it('shows a toast when done, reloads, and the toast goes after 3 s', async () => {
    await mount();
    progress('tfg', 'done');
    await settle();
    expect(document.querySelector('.toast')?.textContent).toBe('Сборка «TerraFirmaGreg» обновлена');
    expect(document.querySelector('[role=status][aria-live=polite].sr-only')?.textContent).toBe(
      'Сборка «TerraFirmaGreg» обновлена',
    );
    progress('gone', 'done');
    await settle();
    expect(document.querySelector('.toast')?.textContent).toBe('Сборка «Сборка» обновлена');
    // 3 s after it was last set.
    await vi.advanceTimersByTimeAsync(2800);
    expect(document.querySelector('.toast')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(200);
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('shows a refusal above the news and on the servers screen until the next action', async () => {
    native.on('update_pack', () => new Rejection('Сначала выйди из игры'));
    await mount();
    fireEvent.click(mainButton());
    await settle();
    expect(home().querySelector('.alert-text')?.textContent).toBe('Сначала выйди из игры');
    expect(document.querySelector('[data-panel=servers] .alert-text')?.textContent).toBe(
      'Сначала выйди из игры',
    );
    native.on('update_pack', () => null);
    fireEvent.click(mainButton());
    await settle();
    expect(document.querySelector('.alert')).toBeNull();
  });

  it.each([['update_pack'], ['pause_update'], ['play']])(
    'a lost session from %s leads to sign-in',
    async (command) => {
      list = [row({ id: 'tfg', state: command === 'play' ? 'ready' : 'missing' })];
      native.on(command, () => new Rejection('Нужно войти заново'));
      await mount();
      if (command === 'pause_update') {
        native.on('update_pack', () => new Promise(() => {}));
        fireEvent.click(mainButton());
        await settle();
        fireEvent.click(home().querySelector('[data-pause]')!);
      } else {
        fireEvent.click(mainButton());
      }
      await settle();
      expect(screen.getByRole('heading', { name: 'Вход в лаунчер', level: 2 })).toBeTruthy();
    },
  );
});

describe('playing', () => {
  beforeEach(() => {
    list = [
      row({ id: 'tfg', state: 'ready' }),
      row({ id: 'rpg', name: 'Арканум', state: 'outdated', latest_size: 1_288_490_189 }),
    ];
  });

  it('runs the game, shows its lines, and every other server waits', async () => {
    await mount();
    fireEvent.click(mainButton());
    await settle();
    expect(native.named('play')[0].args).toEqual({ server: 'tfg' });
    expect(mainButton().textContent).toBe('Игра запущена');
    expect(mainButton().disabled).toBe(true);
    const other = card('rpg').querySelector('[data-primary]') as HTMLButtonElement;
    expect(other.textContent).toBe('Обновить');
    expect(other.disabled).toBe(true);
    expect(card('rpg').querySelector('[data-why]')?.textContent).toBe(
      'Игра уже запущена: TerraFirmaGreg',
    );

    deliverEvents([
      ['game-log', 'out: game starting'],
      ['game-log', '<img src=x onerror=alert(1)>'],
    ]);
    // The first lines show at once.
    await vi.advanceTimersByTimeAsync(1);
    expect(home().querySelector('[data-game-log]')?.textContent).toBe(
      'out: game starting\n<img src=x onerror=alert(1)>',
    );
    expect(home().querySelector('.game-log img')).toBeNull();
    // Later lines are drawn together, at most every 100 ms.
    deliverEvents([['game-log', 'out: a']]);
    await vi.advanceTimersByTimeAsync(50);
    deliverEvents([['game-log', 'out: b']]);
    await vi.advanceTimersByTimeAsync(10);
    expect(home().querySelector('[data-game-log]')?.textContent?.endsWith('alert(1)>')).toBe(true);
    await vi.advanceTimersByTimeAsync(50);
    expect(home().querySelector('[data-game-log]')?.textContent?.endsWith('out: a\nout: b')).toBe(true);

    deliverEvents([['game-exit', { server: 'tfg', code: 0, error: null }]]);
    await settle();
    expect(mainButton().textContent).toBe('Играть');
    expect(document.querySelector('dialog')).toBeNull();
  });

  it.each<[unknown, string | null]>([
    [{ server: 'tfg', code: 0, error: null }, null],
    [{ server: 'tfg', code: null, error: null }, null],
    [{ server: 'tfg', code: 1, error: null }, 'Игра закрылась. Код: 1.'],
    [{ server: 'tfg', code: -1, error: null }, 'Игра закрылась. Код: -1.'],
    [{ server: 'tfg', code: null, error: 'stdin' }, 'Игра закрылась. Код: —.'],
  ])('an exit %j opens the crash dialog titled %j', async (exit, title) => {
    await mount();
    fireEvent.click(mainButton());
    deliverEvents([
      ['game-log', 'java.lang.OutOfMemoryError'],
      ['game-exit', exit],
    ]);
    await settle();
    expect(document.querySelector('.dlg-exit')?.textContent ?? null).toBe(title);
    if (title) expect(document.querySelector('.dlg-crash pre')?.textContent).toBe('java.lang.OutOfMemoryError');
  });

  it('ends the running state when play fails, and shows why', async () => {
    native.on('play', () => new Rejection('Данные о сборке устарели. Перезапусти лаунчер и попробуй снова.'));
    await mount();
    fireEvent.click(mainButton());
    await settle();
    expect(mainButton().textContent).toBe('Играть');
    expect(home().querySelector('.alert-text')?.textContent).toBe(
      'Данные о сборке устарели. Перезапусти лаунчер и попробуй снова.',
    );
  });

  it('sign-out drops the crash dialog and the error; games go on', async () => {
    await mount();
    fireEvent.click(mainButton());
    deliverEvents([['game-exit', { server: 'tfg', code: 1, error: null }]]);
    await settle();
    expect(document.querySelector('.dlg-crash')).not.toBeNull();
    fireEvent.click(document.querySelector('.me-out')!);
    fireEvent.click(document.querySelector('[data-confirm]')!);
    await settle();
    expect(document.querySelector('.dlg-crash')).toBeNull();
    native.on('login', () => STEVE);
    fireEvent.submit(document.querySelector('form')!);
    await settle();
    expect(document.querySelector('.dlg-crash')).toBeNull();
  });

  it('a session the network ended drops the crash dialog like a sign-out', async () => {
    await mount();
    fireEvent.click(mainButton());
    deliverEvents([['game-exit', { server: 'tfg', code: 1, error: null }]]);
    await settle();
    expect(document.querySelector('.dlg-crash')).not.toBeNull();
    native.on('servers', () => new Rejection(NEED_LOGIN));
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(document.querySelector('form')).not.toBeNull();
    native.on('login', () => STEVE).on('servers', () => list);
    fireEvent.submit(document.querySelector('form')!);
    await settle();
    expect(document.querySelector('.me-name')).not.toBeNull();
    expect(document.querySelector('.dlg-crash')).toBeNull();
  });
});

describe('the server list', () => {
  it('loads every minute while visible, on focus, and not at all while hidden', async () => {
    await mount();
    const loads = () => native.named('servers').length;
    expect(loads()).toBe(1);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(loads()).toBe(2);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(loads()).toBe(3);
    deliverEvents([['zern://focus', true]]);
    deliverEvents([['zern://focus', false]]);
    await settle();
    expect(loads()).toBe(4);

    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(loads()).toBe(4);
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(loads()).toBe(5);
  });

  it('a reply that comes after sign-out never fills the next player\'s list', async () => {
    await mount();
    const late = native.deferred('servers');
    window.dispatchEvent(new Event('focus'));
    fireEvent.click(document.querySelector('.me-out')!);
    fireEvent.click(document.querySelector('[data-confirm]')!);
    await settle();
    late[0].resolve([row({ id: 'previous' })]);
    await settle();
    native.on('login', () => STEVE).on('servers', () => new Promise(() => {}));
    fireEvent.submit(document.querySelector('form')!);
    await settle();
    expect(document.querySelector('[data-pack=previous]')).toBeNull();
    expect(screen.getByText('Загружаем серверы…')).toBeTruthy();
  });

  it('remembers the choice and falls back while the stored server is gone', async () => {
    window.localStorage.setItem('zern.launcher.server', 'gone');
    await mount();
    expect(home().querySelector('.fc-title')?.textContent).toBe('TerraFirmaGreg');
    fireEvent.click(card('rpg').querySelector('.card-btns .btn-ghost')!);
    await settle();
    expect(window.localStorage.getItem('zern.launcher.server')).toBe('rpg');
    expect(home().querySelector('.fc-title')?.textContent).toBe('Арканум');
    expect(card('rpg').classList.contains('sel')).toBe(true);
    expect(card('rpg').querySelector('.sel-badge')?.textContent).toBe('На главной');
    const chosen = card('rpg').querySelector('.card-btns .btn-ghost') as HTMLButtonElement;
    expect([chosen.textContent, chosen.disabled, chosen.getAttribute('aria-pressed')]).toEqual([
      'Выбран',
      true,
      'true',
    ]);
    window.localStorage.removeItem('zern.launcher.server');
  });

  it('shows a soon server without facts, with its reason and no select button', async () => {
    list = [row({ id: 'sky', status: 'soon', state: 'soon', online: null, max: null }), row({ id: 'tfg', ping_ms: null, online: null, max: null })];
    await mount();
    expect(card('sky').querySelector('.facts')).toBeNull();
    expect(card('sky').querySelector('.pk-dot.miss')).not.toBeNull();
    expect(card('sky').querySelector('[data-pack-text]')?.textContent).toBe('Сервер скоро откроется');
    expect(card('sky').querySelector('[data-primary]')?.textContent).toBe('Скоро');
    expect(card('sky').querySelector('[data-why]')?.textContent).toBe('Сервер ещё не открыт');
    expect(card('sky').querySelector('.card-btns .btn-ghost')).toBeNull();
    expect(card('tfg').querySelector('.facts')?.textContent).toBe('Игроки —/—Пинг —Minecraft 1.20.1');
  });

  it('keeps a server id out of the classes', async () => {
    list = [row({ id: 'sel' })];
    await mount();
    expect(card('sel').className).toBe('l-card sel'); // selected: it is the only server
    list = [row({ id: 'sel' }), row({ id: 'tfg' })];
    fireEvent.click(card('sel').querySelector('[data-primary]')!); // play: no class change either
    expect(card('sel').className.split(' ').filter((c) => c === 'sel')).toHaveLength(1);
  });
});

describe('a long server list', () => {
  it('draws a screenful at once and the rest right after; a reload keeps what is drawn', async () => {
    list = Array.from({ length: 40 }, (_, i) => row({ id: `s${i}`, name: `Сервер ${i}` }));
    native.on('servers', () => new Promise(() => {}));
    const reply = native.deferred('servers');
    await mount();
    reply[0].resolve(list);
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(0);
    const cards = () => document.querySelectorAll('.l-srv .l-card').length;
    expect(cards()).toBe(12);
    await settle();
    expect(cards()).toBe(40);
    // The same servers again: nothing is taken off the screen.
    native.on('servers', () => list.map((r) => ({ ...r })));
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(cards()).toBe(40);
  });
});
