// While the stored session is restored: a waiting card, or the error card with a retry.
import { LoadingLine } from '../lib/status';

const KEY_STORE = /Хранилище ключей|хранилищ|keyring/i;

export function start_hint(error: string): string {
  return KEY_STORE.test(error)
    ? 'Система не дала доступ к сохранённому входу. Разреши лаунчеру доступ к связке ключей или войди заново.'
    : 'Проверь интернет и нажми «Повторить».';
}

export function StartScreen({
  error,
  onRetry,
  onSignOut,
}: {
  error: string;
  onRetry: () => void;
  onSignOut: () => void;
}) {
  return (
    <section class="l-boot" aria-label="Запуск лаунчера">
      <h1 class="sr-only">Запуск лаунчера</h1>
      {error ? (
        <div class="boot-card" role="alert">
          <span class="alert-ico big" aria-hidden="true" />
          <h2>Не удалось проверить вход</h2>
          <p>
            {error}. {start_hint(error)}
          </p>
          <div class="boot-actions">
            <button type="button" class="btn btn-sun themed" onClick={onRetry}>
              Повторить
            </button>
            <button type="button" class="btn btn-ghost" onClick={onSignOut}>
              Выйти и войти заново
            </button>
          </div>
        </div>
      ) : (
        <div class="boot-card plain">
          <div class="brand big">
            <span class="brand-mark pulse" aria-hidden="true" />
            <span class="brand-word">ZERN</span>
          </div>
          <LoadingLine label="Проверяем вход…" />
        </div>
      )}
    </section>
  );
}
