// Rejections as the page shows, logs and reports them.

// The session is gone: every screen that sees it returns to sign-in.
export const NEED_LOGIN = 'Нужно войти заново';
// The player stopped an update: shown nowhere.
export const STOPPED = 'Остановлено';

// The text a screen shows for a rejection.
export function error_text(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return rejection.message;
  return 'Что-то пошло не так';
}

export function is_need_login(rejection: unknown): boolean {
  return error_text(rejection) === NEED_LOGIN;
}

// The text sent to the log and to an error report.
export function report_message(rejection: unknown): string {
  if (typeof rejection === 'string') return rejection;
  if (rejection instanceof Error) return rejection.message;
  if (rejection === undefined || rejection === null) return '';
  return String(rejection);
}

// At most `limit` UTF-16 code units, cut at a code point boundary so that no half of a
// surrogate pair reaches the native side.
export function cut_units(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = limit;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}
