import { describe, expect, it } from 'vitest';
import type { ServerRow } from '../bridge';
import { row } from '../test/fixtures';
import {
  action_rule,
  home_state_text,
  pack_line_text,
  status_pill,
  type RunningServer,
} from './server_rules';

const OTHER: RunningServer = { id: 'rpg', name: 'Арканум' };
const THIS: RunningServer = { id: 'tfg', name: 'TerraFirmaGreg' };

// [label, kind, disabled, reason] for no game, this server's game, another server's game.
type Outcome = [string, string, boolean, string | null];
const busy = 'Игра уже запущена: Арканум';

describe('action_rule', () => {
  it.each<[string, Partial<ServerRow>, Outcome, Outcome, Outcome]>([
    [
      'maintenance beats everything',
      { status: 'maintenance' },
      ['Техработы', 'none', true, 'Идут технические работы. Загляни позже.'],
      ['Техработы', 'none', true, 'Идут технические работы. Загляни позже.'],
      ['Техработы', 'none', true, 'Идут технические работы. Загляни позже.'],
    ],
    [
      'soon',
      { state: 'soon', status: 'soon' },
      ['Скоро', 'none', true, 'Сервер ещё не открыт'],
      ['Скоро', 'none', true, 'Сервер ещё не открыт'],
      ['Скоро', 'none', true, 'Сервер ещё не открыт'],
    ],
    [
      'ready',
      { state: 'ready' },
      ['Играть', 'play', false, null],
      ['Игра запущена', 'play', true, null],
      ['Играть', 'play', true, busy],
    ],
    [
      'missing with a release',
      { state: 'missing', installed: null },
      ['Установить · 1,2 ГБ', 'update', false, null],
      ['Установить · 1,2 ГБ', 'update', true, 'Сначала выйди из игры'],
      ['Установить', 'update', true, busy],
    ],
    [
      'missing with a release of unknown size',
      { state: 'missing', installed: null, latest_size: null },
      ['Установить', 'update', false, null],
      ['Установить', 'update', true, 'Сначала выйди из игры'],
      ['Установить', 'update', true, busy],
    ],
    [
      'missing without a release',
      { state: 'missing', installed: null, latest: null, latest_size: null },
      ['Установить', 'update', true, 'Сборка ещё не опубликована'],
      ['Установить', 'update', true, 'Сначала выйди из игры'],
      ['Установить', 'update', true, busy],
    ],
    [
      'outdated',
      { state: 'outdated' },
      ['Обновить · 1,2 ГБ', 'update', false, null],
      ['Обновить · 1,2 ГБ', 'update', true, 'Сначала выйди из игры'],
      ['Обновить', 'update', true, busy],
    ],
    [
      'outdated of unknown size',
      { state: 'outdated', latest_size: null },
      ['Обновить', 'update', false, null],
      ['Обновить', 'update', true, 'Сначала выйди из игры'],
      ['Обновить', 'update', true, busy],
    ],
    [
      'updating',
      { state: 'updating' },
      ['Обновляется…', 'none', true, null],
      ['Обновляется…', 'none', true, null],
      ['Обновить', 'update', true, busy],
    ],
  ])('%s', (_name, over, alone, mine, other) => {
    const server = row(over);
    const pack = (a: ReturnType<typeof action_rule>) => [a.label, a.kind, a.disabled, a.reason];
    expect(pack(action_rule(server, false, null))).toEqual(alone);
    expect(pack(action_rule(server, true, THIS))).toEqual(mine);
    expect(pack(action_rule(server, false, OTHER))).toEqual(other);
  });
});

describe('state texts', () => {
  it.each<[string, Partial<ServerRow>, string, string]>([
    ['ready', {}, 'Сборка 1.1.0 · готова к запуску', 'Сборка 1.0.0 · готова'],
    [
      'ready without a release in the list',
      { latest: null },
      'Сборка 1.0.0 · готова к запуску',
      'Сборка 1.0.0 · готова',
    ],
    ['updating', { state: 'updating' }, 'Обновляем сборку до 1.1.0', 'Обновление до 1.1.0'],
    [
      'missing',
      { state: 'missing', installed: null },
      'Сборка 1.1.0 ещё не установлена · 1,2 ГБ',
      'Сборка 1.1.0 не установлена',
    ],
    [
      'missing of unknown size',
      { state: 'missing', installed: null, latest_size: null },
      'Сборка 1.1.0 ещё не установлена',
      'Сборка 1.1.0 не установлена',
    ],
    [
      'missing without a release',
      { state: 'missing', installed: null, latest: null, latest_size: null },
      'Сборка ещё не опубликована — загляни позже',
      'Сборка ещё не опубликована',
    ],
    ['soon', { state: 'soon' }, 'Сервер скоро откроется', 'Сервер скоро откроется'],
    [
      'outdated',
      { state: 'outdated', latest_size: 367_001_600 },
      'Вышло обновление 1.0.0 → 1.1.0 · 350 МБ',
      'Обновление 1.0.0 → 1.1.0',
    ],
    [
      'outdated with nothing known',
      { state: 'outdated', installed: null, latest: null, latest_size: null },
      'Вышло обновление — → —',
      'Обновление — → —',
    ],
    ['an unknown state', { state: 'archived' }, '', ''],
    [
      'maintenance: the home line only',
      { status: 'maintenance' },
      'Идут технические работы. Загляни позже.',
      'Сборка 1.0.0 · готова',
    ],
  ])('%s', (_name, over, home, card) => {
    expect(home_state_text(row(over), null)).toBe(home);
    expect(pack_line_text(row(over))).toBe(card);
  });

  it('names another server\'s running game on the home line, not its own', () => {
    expect(home_state_text(row(), OTHER)).toBe(
      'Сборка 1.1.0 · готова к запуску · Сейчас запущена Арканум',
    );
    expect(home_state_text(row(), THIS)).toBe('Сборка 1.1.0 · готова к запуску');
    expect(home_state_text(row({ status: 'maintenance' }), OTHER)).toBe(
      'Идут технические работы. Загляни позже.',
    );
  });
});

describe('status pill', () => {
  it.each<[Partial<ServerRow>, string, string, boolean]>([
    [{ status: 'soon' }, 'pill pill-arc', 'скоро', false],
    [{ status: 'maintenance' }, 'pill pill-warn', 'техработы', false],
    [{ status: 'live' }, 'pill pill-ok', '34 онлайн', true],
    [{ status: 'live', online: null }, 'pill pill-ok', 'онлайн', true],
    [{ status: 'closed', online: 0 }, 'pill pill-ok', '0 онлайн', false],
  ])('%j', (over, cls, text, live) => {
    expect(status_pill(row(over))).toEqual({ cls, text, live });
  });
});
