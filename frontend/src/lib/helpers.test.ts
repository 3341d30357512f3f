import { afterEach, describe, expect, it } from 'vitest';
import { FakeNative, Rejection } from '../test/fake_native';
import { cut_units, error_text, is_need_login, report_message } from './errors';
import { format_size } from './format';
import { is_webkitgtk, page_platform } from './platform';
import { open_site } from './site';

describe('error texts', () => {
  const error = new Error('сломалось');
  it.each<[string, unknown, string, string]>([
    ['a string', 'Нужно войти заново', 'Нужно войти заново', 'Нужно войти заново'],
    ['an error object', error, 'сломалось', 'сломалось'],
    ['a number', 42, 'Что-то пошло не так', '42'],
    ['an object', { code: 1 }, 'Что-то пошло не так', '[object Object]'],
    ['null', null, 'Что-то пошло не так', ''],
    ['nothing', undefined, 'Что-то пошло не так', ''],
  ])('%s', (_name, rejection, shown, reported) => {
    expect(error_text(rejection)).toBe(shown);
    expect(report_message(rejection)).toBe(reported);
  });

  it('knows the sign-in signal only by its exact text', () => {
    expect(is_need_login('Нужно войти заново')).toBe(true);
    expect(is_need_login(new Error('Нужно войти заново'))).toBe(true);
    expect(is_need_login('Нужно войти заново.')).toBe(false);
    expect(is_need_login(null)).toBe(false);
  });
});

describe('cut_units', () => {
  const pair = '😀'; // two code units
  it.each<[string, string, number]>([
    ['short text stays', 'abc', 3],
    ['plain text is cut at the limit', 'a'.repeat(4001), 4000],
    ['a pair across the edge is dropped whole', 'a'.repeat(3999) + pair, 3999],
    ['a pair ending at the edge is kept', 'a'.repeat(3998) + pair + 'b', 4000],
  ])('%s', (_name, text, length) => {
    const cut = cut_units(text, 4000);
    expect(cut.length).toBe(length);
    expect(text.startsWith(cut)).toBe(true);
    // No lone high surrogate at the end.
    const last = cut.charCodeAt(cut.length - 1);
    expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
  });
});

describe('format_size', () => {
  it.each([
    [0, '1 МБ'],
    [1_572_864, '2 МБ'],
    [367_001_600, '350 МБ'],
    [1_073_741_824, '1 ГБ'],
    [1_288_490_189, '1,2 ГБ'],
    [1_610_612_736, '1,5 ГБ'],
  ])('%d bytes is %s', (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });
});

describe('platform', () => {
  const webkitgtk =
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  const chrome =
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36';
  const android =
    'Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Mobile Safari/537.36';
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/130.0';
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Safari/605.1.15';
  it.each<[string, string | null, string, boolean]>([
    ['WebKitGTK', webkitgtk, 'linux', true],
    ['Chrome on Linux', chrome, 'linux', false],
    ['Android', android, 'linux', false],
    ['Windows', windows, 'windows', false],
    ['macOS', mac, 'macos', false],
    ['no navigator', null, 'linux', false],
  ])('%s', (_name, ua, platform, webkit) => {
    expect(page_platform(ua)).toBe(platform);
    expect(is_webkitgtk(ua)).toBe(webkit);
  });
});

describe('open_site', () => {
  let native: FakeNative;
  afterEach(() => {
    native.calls = [];
  });

  it.each([
    ['https://zern.net', '/register', 'https://zern.net/register'],
    ['https://zern.net/', '/register', 'https://zern.net/register'],
    ['https://zern.net///', '/reset-password', 'https://zern.net/reset-password'],
  ])('%s + %s opens %s', async (base, path, url) => {
    native = new FakeNative();
    await open_site(base, path);
    expect(native.named('plugin:opener|open_url')).toEqual([
      { cmd: 'plugin:opener|open_url', args: { url } },
    ]);
  });

  it('opens nothing in the window when the opener refuses, and logs the refusal', async () => {
    native = new FakeNative().on(
      'plugin:opener|open_url',
      () => new Rejection('URL not allowed by the opener\'s scope: http://localhost:5173/launcher'),
    );
    const opened: unknown[] = [];
    const original = window.open;
    window.open = ((...args: unknown[]) => {
      opened.push(args);
      return null;
    }) as typeof window.open;
    try {
      await expect(open_site('http://localhost:5173', '/launcher')).resolves.toBeUndefined();
    } finally {
      window.open = original;
    }
    expect(opened).toEqual([]);
    await Promise.resolve();
    expect(native.named('launcher_log')[0].args).toEqual({
      level: 'error',
      scope: 'ipc:plugin:opener|open_url',
      message: "URL not allowed by the opener's scope: http://localhost:5173/launcher",
    });
  });
});
