// null when there is no navigator.
function user_agent(): string | null {
  return typeof navigator === 'undefined' ? null : navigator.userAgent;
}

export type Platform = 'windows' | 'macos' | 'linux';

export function page_platform(ua: string | null = user_agent()): Platform {
  if (ua === null) return 'linux';
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Mac OS X') || ua.includes('Macintosh')) return 'macos';
  return 'linux';
}

// The launcher's own web engine: no view transitions there.
export function is_webkitgtk(ua: string | null = user_agent()): boolean {
  if (ua === null) return false;
  return (
    ua.includes('Linux') &&
    ua.includes('AppleWebKit') &&
    !ua.includes('Chrome') &&
    !ua.includes('Android')
  );
}

export function prefers_reduced_motion(): boolean {
  return (
    typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches
  );
}
