function user_agent(): string | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.userAgent;
}

export type Platform = 'windows' | 'macos' | 'linux';

export function page_platform(ua: string | undefined = user_agent()): Platform {
  if (ua === undefined) return 'linux';
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Mac OS X') || ua.includes('Macintosh')) return 'macos';
  return 'linux';
}

// The launcher's own web engine: no view transitions there.
export function is_webkitgtk(ua: string | undefined = user_agent()): boolean {
  if (ua === undefined) return false;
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
