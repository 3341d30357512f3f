import { openUrl } from '../bridge';
import { log_failure } from './invoke_reported';

// Until the settings answer: the maker's web site.
export const DEFAULT_SITE_BASE = import.meta.env.VITE_SITE_BASE ?? 'https://zern.net';

export function site_url(base: string, path: string): string {
  return base.replace(/\/+$/, '') + path;
}

// Opens a page of the site in the desktop's browser. When the opener refuses the URL, nothing
// opens: the launcher's own window never shows a foreign page. The refusal is logged like any
// failed call.
export function open_site(base: string, path: string): Promise<void> {
  const url = site_url(base, path);
  return openUrl(url).then(
    () => {},
    (rejection) => log_failure('plugin:opener|open_url', null, rejection),
  );
}
