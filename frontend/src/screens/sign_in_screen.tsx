// Sign-in: in the browser (the site or Discord) or with e-mail and password. Only the latest
// attempt counts: a newer attempt or a cancel makes every earlier outcome irrelevant.
import { useRef, useState } from 'preact/hooks';
import type { User } from '../bridge';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import { IslandSlot, Orbs, Sky } from '../lib/scene';
import { open_site, site_url } from '../lib/site';

type Busy = '' | 'password' | 'discord' | 'zern';

const SECOND_FACTOR = /2FA|двухфактор/i;

export function is_second_factor(error: string): boolean {
  return SECOND_FACTOR.test(error);
}

function DiscordLogo() {
  return (
    <svg class="discord-logo" viewBox="0 0 24 24" aria-hidden="true">
      <path d="M20.32 4.37a19.8 19.8 0 0 0-4.89-1.52l-.62 1.25a18.3 18.3 0 0 0-5.49 0 12.6 12.6 0 0 0-.62-1.25 19.7 19.7 0 0 0-4.89 1.52C.53 9.05-.32 13.58.1 18.06a19.9 19.9 0 0 0 6.03 3.08c.48-.66.92-1.36 1.29-2.09a12.9 12.9 0 0 1-2.03-.97l.5-.39a14.2 14.2 0 0 0 12.22 0l.5.39c-.65.38-1.33.71-2.04.97.38.73.81 1.43 1.3 2.09a19.8 19.8 0 0 0 6.02-3.08c.5-5.18-.84-9.67-3.57-13.69zM8.02 15.33c-1.18 0-2.16-1.08-2.16-2.42 0-1.33.96-2.42 2.16-2.42 1.21 0 2.18 1.1 2.16 2.42 0 1.34-.96 2.42-2.16 2.42zm7.97 0c-1.18 0-2.15-1.08-2.15-2.42 0-1.33.95-2.42 2.15-2.42 1.21 0 2.18 1.1 2.16 2.42 0 1.34-.95 2.42-2.16 2.42z" />
    </svg>
  );
}

function EyeGlyph({ open }: { open: boolean }) {
  // A 9 × 6 pixel eye; struck through while the password is hidden.
  return (
    <svg class="eye" viewBox="0 0 9 6" shape-rendering="crispEdges" aria-hidden="true">
      <path d="M2 0h5v1h1v1h1v2H8v1H7v1H2V5H1V4H0V2h1V1h1zm1 2v2h3V2z" />
      {!open && <path class="eye-cut" d="M0 5h1v1H0zM8 0h1v1H8z" />}
    </svg>
  );
}

export function SignInScreen({
  siteBase,
  onSignedIn,
}: {
  siteBase: string;
  onSignedIn: (user: User) => void;
}) {
  const [busy, setBusy] = useState<Busy>('');
  const [shown, setShown] = useState(false);
  const [error, setError] = useState('');
  const attempt = useRef(0);
  const secondFactor = is_second_factor(error);

  const run = (kind: Exclude<Busy, ''>, call: () => Promise<User>) => {
    const mine = ++attempt.current;
    setBusy(kind);
    setError('');
    call()
      .then(
        (user) => {
          if (mine === attempt.current) onSignedIn(user);
        },
        (rejection) => {
          if (mine === attempt.current) setError(error_text(rejection));
        },
      )
      .finally(() => {
        if (mine === attempt.current) setBusy('');
      });
  };

  const onSubmit = (event: Event) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget as HTMLFormElement);
    const email = String(form.get('email') ?? '').trim();
    const password = String(form.get('password') ?? '');
    run('password', () => invoke_reported('login', { email, password }));
  };

  const browser = (provider: 'discord' | 'zern') =>
    run(provider, () => invoke_reported('login_browser', { provider }));

  const cancel = () => {
    attempt.current += 1;
    setBusy('');
    invoke_reported('cancel_browser_login').catch(() => {});
  };

  const siteLink = (path: string, text: string, extra?: string) => (
    <a
      class={extra ? `linkbtn ${extra}` : 'linkbtn'}
      href={site_url(siteBase, path)}
      onClick={(event) => {
        event.preventDefault();
        void open_site(siteBase, path);
      }}
    >
      {text}
    </a>
  );

  const waiting = busy === 'discord' || busy === 'zern';
  return (
    <section class="l-login" aria-label="Вход в лаунчер" data-panel="login">
      <h1 class="sr-only">Вход в лаунчер</h1>
      <div class="art" aria-hidden="true">
        <Sky />
        <Orbs />
        <IslandSlot />
      </div>
      <div class="form">
        <div class="brand">
          <span class="brand-mark" aria-hidden="true" />
          <span class="brand-word">ZERN</span>
        </div>
        <h2>Вход в лаунчер</h2>
        <p class="lead">Тот же аккаунт, что и на сайте. С двухфакторной защитой входи через сайт.</p>
        <div class="login-alt">
          <button
            type="button"
            class="btn btn-discord btn-block"
            disabled={busy !== ''}
            aria-busy={busy === 'discord'}
            onClick={() => browser('discord')}
          >
            <DiscordLogo />
            Войти через Discord
          </button>
          <button
            type="button"
            class={secondFactor ? 'btn btn-ghost btn-block site-btn is-hinted' : 'btn btn-ghost btn-block site-btn'}
            disabled={busy !== ''}
            aria-busy={busy === 'zern'}
            onClick={() => browser('zern')}
          >
            <span class="brand-mark sm" aria-hidden="true" />
            Войти через сайт
          </button>
        </div>
        {waiting && (
          <p class="wait-line" role="status">
            Заверши вход в открывшемся браузере — лаунчер подхватит его сам.{' '}
            <button type="button" class="linkbtn" onClick={cancel}>
              Отменить ожидание
            </button>
          </p>
        )}
        <p class="or">или с паролем</p>
        <form onSubmit={onSubmit} aria-busy={busy === 'password'}>
          <label class="field">
            <span class="field-label">Email</span>
            <input
              class="inp"
              name="email"
              type="email"
              required
              spellcheck={false}
              autocapitalize="off"
              autocomplete="username"
              placeholder="player@example.com"
            />
          </label>
          <div class="field">
            <div class="field-label-row">
              <label class="field-label" for="login-password">
                Пароль
              </label>
              {siteLink('/reset-password', 'Забыли пароль?')}
            </div>
            <div class="pw">
              <input
                class="inp"
                id="login-password"
                name="password"
                type={shown ? 'text' : 'password'}
                required
                autocomplete="current-password"
              />
              <button
                type="button"
                class="reveal-pw"
                aria-label={shown ? 'Скрыть пароль' : 'Показать пароль'}
                aria-pressed={shown}
                onClick={() => setShown(!shown)}
              >
                <EyeGlyph open={shown} />
              </button>
            </div>
          </div>
          {error && (
            <p class="alert-line" role="alert">
              {error}
              {secondFactor && ' Для входа с кодом из приложения нажми «Войти через сайт».'}
            </p>
          )}
          <button
            type="submit"
            class="btn btn-sun themed btn-block"
            disabled={busy === 'password'}
            aria-busy={busy === 'password'}
          >
            {busy === 'password' ? 'Входим…' : 'Войти'}
          </button>
        </form>
        <p class="signup">
          Нет аккаунта? {siteLink('/register', 'Зарегистрироваться')}
        </p>
      </div>
    </section>
  );
}
