import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModInfo, ServerRow } from '../bridge';
import { FakeNative, Rejection } from '../test/fake_native';
import { row } from '../test/fixtures';
import { ModsScreen } from './mods_screen';

// Effects of a render outside an event run after the next frame, which the fake clock brings
// at the latest 100 ms on.
const settle = () => vi.advanceTimersByTimeAsync(100);
const mod = (path: string, over: Partial<ModInfo> = {}): ModInfo => ({
  path,
  name: path.replace(/^mods\//, '').replace(/\.jar$/, ''),
  size: 1_048_576,
  optional: true,
  enabled: true,
  ...over,
});
const titles = () => [...document.querySelectorAll('.mods b')].map((b) => b.textContent);
const shot = (name: string) => `/data/Мои игры/instances/tfg/screenshots/${name}`;

let native: FakeNative;
beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function show(server: ServerRow | null, hidden = false) {
  return render(<ModsScreen hidden={hidden} server={server} serversError="" />);
}

describe('optional mods', () => {
  it('lists the optional ones by title with their switches, and counts the required', async () => {
    native
      .on('list_mods', () => [
        mod('mods/zern-core-1.4.0.jar', { optional: false }),
        mod('mods/xaeros_minimap_23.9.jar', { name: 'Xaeros_Minimap_23.9' }),
        mod('mods/journeymap-1.20.1-5.9.jar', { enabled: false }),
        mod('mods/ae2-forge-15.0.jar'),
      ])
      .on('list_screenshots', () => []);
    show(row());
    await settle();
    expect(titles()).toEqual(['AE2', 'JourneyMap', "Xaero's Minimap"]);
    expect(document.querySelector('#mods-head + small')?.textContent).toBe('2 из 3 включено');
    expect(document.querySelector('.mods + .hint')?.textContent).toBe(
      'Обязательных модов: 1 — они включены всегда.',
    );
    expect(document.querySelector('li.off b')?.textContent).toBe('JourneyMap');
    expect(document.querySelector('.mods small')?.textContent).toBe('1 МБ · ae2-forge-15.0');
  });

  it.each<[string, ModInfo[], Partial<ServerRow>, string, string]>([
    ['not installed', [], { state: 'missing', installed: null }, 'Сборка не установлена', 'Установи её на главной — тогда здесь появятся моды.'],
    ['all required, one', [mod('mods/a.jar', { optional: false })], {}, 'Опциональных модов нет', 'В сборке 1 обязательных мод — их отключить нельзя.'],
    ['all required, three', [1, 2, 3].map((i) => mod(`mods/${i}.jar`, { optional: false })), {}, 'Опциональных модов нет', 'В сборке 3 обязательных мода — их отключить нельзя.'],
    ['all required, eleven', Array.from({ length: 11 }, (_, i) => mod(`mods/${i}.jar`, { optional: false })), {}, 'Опциональных модов нет', 'В сборке 11 обязательных модов — их отключить нельзя.'],
    ['an empty pack that is installed', [], {}, 'Опциональных модов нет', 'В этой сборке всё обязательное.'],
  ])('%s', async (_name, mods, over, title, text) => {
    native.on('list_mods', () => mods).on('list_screenshots', () => []);
    show(row(over));
    await settle();
    expect(document.querySelector('.mods-grid .state b')?.textContent).toBe(title);
    expect(document.querySelector('.mods-grid .state p')?.textContent).toBe(text);
  });

  it('switches at once, asks for the list again, and puts a refused switch back', async () => {
    let mods = [mod('mods/a.jar'), mod('mods/b.jar')];
    native.on('list_mods', () => mods).on('list_screenshots', () => []);
    const waiting = native.deferred('set_mod_enabled');
    show(row());
    await settle();
    const a = screen.getByLabelText('A') as HTMLInputElement;
    const b = screen.getByLabelText('B') as HTMLInputElement;
    fireEvent.click(a);
    expect(a.checked).toBe(false);
    expect(a.disabled).toBe(true);
    expect(b.disabled).toBe(false); // only the switch being applied waits
    mods = [mod('mods/a.jar', { enabled: false }), mod('mods/b.jar')];
    waiting[0].resolve(null);
    await settle();
    await settle();
    expect(native.named('set_mod_enabled')[0].args).toEqual({ server: 'tfg', path: 'mods/a.jar', enabled: false });
    expect(native.named('list_mods')).toHaveLength(2);
    expect(a.disabled).toBe(false);

    native.on('set_mod_enabled', () => new Rejection('Этот мод нельзя отключить — он нужен для сервера'));
    fireEvent.click(b);
    await settle();
    expect(b.checked).toBe(true);
    expect(screen.getByRole('alert').textContent).toContain('Этот мод нельзя отключить — он нужен для сервера');
  });

  it('keeps the list when it fails to come after a switch that went through', async () => {
    native.on('list_mods', () => [mod('mods/a.jar'), mod('mods/b.jar')]).on('list_screenshots', () => []);
    show(row());
    await settle();
    native.on('list_mods', () => new Rejection('Нет соединения с сервером'));
    const a = screen.getByLabelText('A') as HTMLInputElement;
    fireEvent.click(a);
    await settle();
    expect(native.named('set_mod_enabled')).toHaveLength(1);
    expect(native.named('list_mods')).toHaveLength(2);
    expect(titles()).toEqual(['A', 'B']);
    expect(a.checked).toBe(true);
    expect(a.disabled).toBe(false);
    expect(screen.getByRole('alert').textContent).toContain('Нет соединения с сервером');
    expect(screen.queryByText('Опциональных модов нет')).toBeNull();
  });

  it('drops a reply for a server that is no longer selected', async () => {
    const lists = native.deferred('list_mods');
    native.on('list_screenshots', () => []);
    const { rerender } = show(row({ id: 'tfg' }));
    rerender(<ModsScreen hidden={false} server={row({ id: 'rpg' })} serversError="" />);
    lists[1].resolve([mod('mods/rpg-mod.jar')]);
    await settle();
    lists[0].resolve([mod('mods/tfg-mod.jar')]);
    await settle();
    expect(titles()).toEqual(['Rpg Mod']);
    expect(native.named('list_mods').map((c) => c.args.server)).toEqual(['tfg', 'rpg']);
  });

  it('asks again when the pack of the same server is installed meanwhile', async () => {
    native.on('list_mods', () => []).on('list_screenshots', () => []);
    const { rerender } = show(row({ state: 'missing', installed: null }));
    await settle();
    expect(screen.getByText('Сборка не установлена')).toBeTruthy();
    native.on('list_mods', () => [mod('mods/a.jar')]);
    rerender(<ModsScreen hidden={false} server={row({ state: 'ready', installed: '1.0.0' })} serversError="" />);
    await settle();
    expect(titles()).toEqual(['A']);
  });

  it('shows the first failure of the two lists, with a retry that keeps the lists', async () => {
    native
      .on('list_mods', () => new Rejection('Неизвестный сервер'))
      .on('list_screenshots', () => new Rejection('Нет доступа к папке'));
    show(row());
    await settle();
    expect(screen.getByRole('alert').textContent).toContain('Неизвестный сервер');
    expect(screen.getByText('Скриншотов пока нет')).toBeTruthy();
    native.on('list_mods', () => [mod('mods/a.jar')]).on('list_screenshots', () => []);
    fireEvent.click(screen.getByText('Обновить списки'));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(titles()).toEqual(['A']);
  });

  it('without a server asks for one', () => {
    show(null);
    expect(screen.getByText('Сервер не выбран')).toBeTruthy();
    expect(native.calls).toHaveLength(0);
  });
});

describe('screenshots', () => {
  it.each<[number, string]>([
    [60, '60 скриншотов (последние 60)'],
    [59, '59 скриншотов'],
    [21, '21 скриншот'],
    [2, '2 скриншота'],
  ])('%d shots read %j', async (count, text) => {
    native
      .on('list_mods', () => [])
      .on('list_screenshots', () => Array.from({ length: count }, (_, i) => shot(`${i}.png`)));
    show(row());
    await settle();
    expect(document.querySelector('.shots + .hint')?.textContent).toBe(text);
  });

  it('loads each shot through the asset protocol and names it by its date', async () => {
    native.on('list_mods', () => []).on('list_screenshots', () => [shot('2024-03-05_14.07.33.png')]);
    show(row());
    await settle();
    const img = document.querySelector('.shot img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe(
      `asset://localhost/${encodeURIComponent(shot('2024-03-05_14.07.33.png'))}`,
    );
    expect(img.getAttribute('alt')).toBe('');
    expect(img.getAttribute('loading')).toBe('lazy');
    expect(document.querySelector('.shot')?.getAttribute('aria-label')).toMatch(/^Открыть скриншот от 5 марта/);
  });

  it('refreshes when the tab is shown again; a failed refresh changes nothing', async () => {
    native.on('list_mods', () => []).on('list_screenshots', () => [shot('a.png')]);
    const { rerender } = show(row());
    await settle();
    rerender(<ModsScreen hidden={true} server={row()} serversError="" />);
    native.on('list_screenshots', () => new Rejection('Нет доступа'));
    rerender(<ModsScreen hidden={false} server={row()} serversError="" />);
    await settle();
    expect(native.named('list_screenshots')).toHaveLength(2);
    expect(document.querySelectorAll('.shot')).toHaveLength(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('browses in the viewer, wrapping at both ends, and keeps it on a shot that still exists', async () => {
    let shots = [shot('a.png'), shot('b.png'), shot('c.png')];
    native.on('list_mods', () => []).on('list_screenshots', () => shots);
    const { rerender } = show(row());
    await settle();
    const caption = () => document.querySelector('.viewer-cap span')?.textContent;
    fireEvent.click(document.querySelectorAll('.shot')[2]);
    expect(caption()).toBe('3 / 3 · c.png');
    fireEvent.click(screen.getByLabelText('Следующий'));
    expect(caption()).toBe('1 / 3 · a.png');
    fireEvent.keyDown(document.querySelector('dialog')!, { key: 'ArrowLeft' });
    expect(caption()).toBe('3 / 3 · c.png');
    expect(document.querySelector('.viewer img')?.getAttribute('alt')).toBe('Скриншот от c.png');

    // The list shrinks under the open viewer.
    shots = [shot('a.png')];
    rerender(<ModsScreen hidden={true} server={row()} serversError="" />);
    rerender(<ModsScreen hidden={false} server={row()} serversError="" />);
    await settle();
    await settle();
    expect(caption()).toBe('1 / 1 · a.png');

    fireEvent.click(screen.getByText('Закрыть'));
    await settle();
    expect(document.querySelector('dialog')).toBeNull();
  });
});
