import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { User } from '../bridge';
import { FakeNative } from '../test/fake_native';
import { SignInScreen } from './sign_in_screen';

const STEVE: User = { id: '1', nickname: 'Steve', uuid: 'u-1' };
const ALEX: User = { id: '2', nickname: 'Alex', uuid: 'u-2' };

let native: FakeNative;
let signedIn: User[];

function mount() {
  signedIn = [];
  render(<SignInScreen siteBase="https://zern.test/" onSignedIn={(user) => signedIn.push(user)} />);
}
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const form = () => document.querySelector('form')!;

function typeCredentials(email: string, password: string) {
  fireEvent.input(document.querySelector('[name="email"]')!, { target: { value: email } });
  fireEvent.input(document.querySelector('[name="password"]')!, { target: { value: password } });
}

beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('sign-in screen', () => {
  it('signs in with the e-mail trimmed and the password as typed', async () => {
    native.on('login', () => STEVE);
    mount();
    typeCredentials('  player@zern.test \t', ' correct horse ');
    fireEvent.submit(form());
    expect(button('Входим…').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('login')[0].args).toEqual({
      email: 'player@zern.test',
      password: ' correct horse ',
    });
    expect(signedIn).toEqual([STEVE]);
  });

  it('shows the native text of a failed sign-in and enables the form again', async () => {
    const waiting = native.deferred('login');
    mount();
    typeCredentials('player@zern.test', 'wrong');
    fireEvent.submit(form());
    waiting[0].reject('Неверный email или пароль');
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('alert').textContent).toBe('Неверный email или пароль');
    expect(button('Войти').disabled).toBe(false);
    expect(signedIn).toEqual([]);
  });

  it.each([['Включена 2FA'], ['Нужен код двухфакторной защиты']])(
    'points to the site sign-in for %j',
    async (text) => {
      const waiting = native.deferred('login');
      mount();
      fireEvent.submit(form());
      waiting[0].reject(text);
      await vi.advanceTimersByTimeAsync(0);
      expect(screen.getByRole('alert').textContent).toBe(
        `${text} Для входа с кодом из приложения нажми «Войти через сайт».`,
      );
      expect(button('Войти через сайт').classList.contains('is-hinted')).toBe(true);
    },
  );

  it('applies only the latest attempt: a password sign-in wins over a waiting browser', async () => {
    const browser = native.deferred('login_browser');
    const password = native.deferred('login');
    mount();
    fireEvent.click(button('Войти через сайт'));
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('login_browser')[0].args).toEqual({ provider: 'zern' });
    expect(button('Войти через Discord').disabled).toBe(true);
    expect(button('Войти').disabled).toBe(false);

    fireEvent.submit(form());
    await vi.advanceTimersByTimeAsync(0);
    browser[0].resolve(ALEX);
    await vi.advanceTimersByTimeAsync(0);
    expect(signedIn).toEqual([]);
    password[0].resolve(STEVE);
    await vi.advanceTimersByTimeAsync(0);
    expect(signedIn).toEqual([STEVE]);
  });

  it('cancel re-enables every button at once and ignores the late outcome', async () => {
    const browser = native.deferred('login_browser');
    mount();
    fireEvent.click(button('Войти через Discord'));
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.getByRole('status').textContent).toContain(
      'Заверши вход в открывшемся браузере — лаунчер подхватит его сам.',
    );
    fireEvent.click(button('Отменить ожидание'));
    expect(button('Войти через Discord').disabled).toBe(false);
    expect(button('Войти через сайт').disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('cancel_browser_login')).toHaveLength(1);

    browser[0].reject('Вход отменён');
    await vi.advanceTimersByTimeAsync(0);
    expect(screen.queryByRole('alert')).toBeNull();
    // The cancellation is logged, never reported.
    expect(native.named('auto_report')).toHaveLength(0);
    expect(native.named('launcher_log')).toHaveLength(1);

    native.on('login_browser', () => ALEX);
    fireEvent.click(button('Войти через Discord'));
    await vi.advanceTimersByTimeAsync(0);
    expect(signedIn).toEqual([ALEX]);
  });

  it('opens the site links in the browser instead of navigating', async () => {
    mount();
    const link = screen.getByText('Зарегистрироваться') as HTMLAnchorElement;
    expect(link.getAttribute('href')).toBe('https://zern.test/register');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named('plugin:opener|open_url')[0].args).toEqual({
      url: 'https://zern.test/register',
    });
  });

  it('shows and hides the password', () => {
    mount();
    const field = document.querySelector<HTMLInputElement>('[name="password"]')!;
    expect(field.type).toBe('password');
    fireEvent.click(button('Показать пароль'));
    expect(field.type).toBe('text');
    expect(button('Скрыть пароль').getAttribute('aria-pressed')).toBe('true');
  });
});
