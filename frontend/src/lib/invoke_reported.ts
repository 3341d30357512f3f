// Every command of the screens goes through invoke_reported: a failure is logged and, unless it
// is a cancellation, reported before the caller sees it unchanged.
import { invoke, type ArgsParam, type Command, type CommandResult } from '../bridge';
import { cut_units, report_message } from './errors';

const MESSAGE_LIMIT = 4000;
const CANCELLED = /Остановлено|отмен/i;

// Logs (and reports) one failed call; `name` is a command or a shell call.
export function log_failure(name: string, server: unknown, rejection: unknown): void {
  const message = cut_units(report_message(rejection), MESSAGE_LIMIT);
  invoke('launcher_log', { level: 'error', scope: `ipc:${name}`, message }).catch(() => {});
  if (name === 'launcher_log' || name === 'auto_report' || CANCELLED.test(message)) return;
  invoke('auto_report', {
    kind: 'error',
    source: 'frontend',
    message,
    serverId: typeof server === 'string' ? server : null,
  }).catch(() => {});
}

export async function invoke_reported<K extends Command>(
  cmd: K,
  ...args: ArgsParam<K>
): Promise<CommandResult<K>> {
  try {
    return await invoke(cmd, ...args);
  } catch (rejection) {
    log_failure(cmd, (args[0] as { server?: unknown } | undefined)?.server, rejection);
    throw rejection;
  }
}

declare global {
  interface Window {
    __zernErrors?: boolean;
  }
}

const UNKNOWN_ERROR = 'Неизвестная ошибка интерфейса';

function send_pair(kind: string, scope: string, message: string): void {
  invoke('launcher_log', { level: 'error', scope, message }).catch(() => {});
  invoke('auto_report', { kind, source: 'frontend', message, serverId: null }).catch(() => {});
}

// Once per page: uncaught errors and unhandled rejections are logged and reported. The flag
// lives on the window, so a second load of the script in the same window adds nothing.
export function install_error_hooks(): void {
  if (window.__zernErrors) return;
  window.__zernErrors = true;
  window.addEventListener('error', (event: ErrorEvent) => {
    const source = event.error ?? event.message;
    const message = cut_units(report_message(source), MESSAGE_LIMIT) || UNKNOWN_ERROR;
    send_pair('crash', 'window.onerror', message);
    const where = `${event.filename || '?'}:${event.lineno || 0}:${event.colno || 0}`;
    invoke('launcher_log', { level: 'error', scope: 'window.onerror', message: where }).catch(
      () => {},
    );
    // Not cancelled: the web view's own error reporting still runs.
  });
  window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    const message = cut_units(report_message(event.reason), MESSAGE_LIMIT) || UNKNOWN_ERROR;
    send_pair('error', 'unhandledrejection', message);
  });
}
