// What a server offers the player: the one action for its button, and the lines that describe
// its pack. The home screen and the server cards share these.
import type { ServerRow } from '../bridge';
import { format_size } from '../lib/format';

// The server whose game the page started, with the name it had in the list then.
export type RunningServer = { id: string; name: string };

export type ServerAction = {
  label: string;
  kind: 'play' | 'update' | 'none';
  disabled: boolean;
  reason: string | null;
};

export const MAINTENANCE_TEXT = 'Идут технические работы. Загляни позже.';

function with_size(word: string, size: number | null): string {
  return size === null ? word : `${word} · ${format_size(size)}`;
}

// `this_running`: the game of this very server runs; `running`: whichever game the page runs.
export function action_rule(
  server: ServerRow,
  this_running: boolean,
  running: RunningServer | null,
): ServerAction {
  const { state } = server;
  if (server.status === 'maintenance')
    return { label: 'Техработы', kind: 'none', disabled: true, reason: MAINTENANCE_TEXT };
  if (state === 'soon')
    return { label: 'Скоро', kind: 'none', disabled: true, reason: 'Сервер ещё не открыт' };
  if (running && running.id !== server.id) {
    const ready = state === 'ready';
    return {
      label: ready ? 'Играть' : state === 'missing' ? 'Установить' : 'Обновить',
      kind: ready ? 'play' : 'update',
      disabled: true,
      reason: `Игра уже запущена: ${running.name}`,
    };
  }
  if (state === 'ready')
    return {
      label: this_running ? 'Игра запущена' : 'Играть',
      kind: 'play',
      disabled: this_running,
      reason: null,
    };
  if (this_running && (state === 'missing' || state === 'outdated'))
    return {
      label: with_size(state === 'missing' ? 'Установить' : 'Обновить', server.latest_size),
      kind: 'update',
      disabled: true,
      reason: 'Сначала выйди из игры',
    };
  if (state === 'missing' && server.latest !== null)
    return {
      label: with_size('Установить', server.latest_size),
      kind: 'update',
      disabled: false,
      reason: null,
    };
  if (state === 'missing')
    return {
      label: 'Установить',
      kind: 'update',
      disabled: true,
      reason: 'Сборка ещё не опубликована',
    };
  if (state === 'outdated')
    return {
      label: with_size('Обновить', server.latest_size),
      kind: 'update',
      disabled: false,
      reason: null,
    };
  return { label: 'Обновляется…', kind: 'none', disabled: true, reason: null };
}

// The state line under the server's name on the home screen.
export function home_state_text(server: ServerRow, running: RunningServer | null): string {
  if (server.status === 'maintenance') return MAINTENANCE_TEXT;
  const installed = server.installed ?? '—';
  const version = server.latest ?? server.installed ?? '—';
  const size = server.latest_size === null ? '' : ` · ${format_size(server.latest_size)}`;
  let text = '';
  switch (server.state) {
    case 'ready':
      text = `Сборка ${version} · готова к запуску`;
      break;
    case 'updating':
      text = `Обновляем сборку до ${version}`;
      break;
    case 'missing':
      text =
        server.latest === null
          ? 'Сборка ещё не опубликована — загляни позже'
          : `Сборка ${version} ещё не установлена${size}`;
      break;
    case 'soon':
      text = 'Сервер скоро откроется';
      break;
    case 'outdated':
      text = `Вышло обновление ${installed} → ${version}${size}`;
      break;
  }
  if (running && running.id !== server.id) text += ` · Сейчас запущена ${running.name}`;
  return text;
}

// The pack line of a server card.
export function pack_line_text(server: ServerRow): string {
  const installed = server.installed ?? '—';
  const latest = server.latest ?? '—';
  switch (server.state) {
    case 'ready':
      return `Сборка ${installed} · готова`;
    case 'updating':
      return `Обновление до ${latest}`;
    case 'missing':
      return server.latest === null ? 'Сборка ещё не опубликована' : `Сборка ${latest} не установлена`;
    case 'soon':
      return 'Сервер скоро откроется';
    case 'outdated':
      return `Обновление ${installed} → ${latest}`;
    default:
      return '';
  }
}

// The status pill of a server: its class, text and whether the live dot goes before it.
export function status_pill(server: ServerRow): { cls: string; text: string; live: boolean } {
  if (server.status === 'soon') return { cls: 'pill pill-arc', text: 'скоро', live: false };
  if (server.status === 'maintenance')
    return { cls: 'pill pill-warn', text: 'техработы', live: false };
  return {
    cls: 'pill pill-ok',
    text: server.online === null ? 'онлайн' : `${server.online} онлайн`,
    live: server.status === 'live',
  };
}
