// Who uses the page: not known while the stored session is restored, then a player or nobody;
// with the start screen's error and the warning of a sign-out the site did not confirm.
import { useState } from 'preact/hooks';
import type { User } from './bridge';
import type { ConfirmRequest } from './dialogs/confirm_dialog';
import { error_text, is_need_login } from './lib/errors';
import { invoke_reported } from './lib/invoke_reported';

// undefined: not known yet (start); null: signed out.
export type SignedIn = User | null | undefined;

export function useSession() {
  const [user, setUser] = useState<SignedIn>(undefined);
  const [startError, setStartError] = useState('');
  const [attempt, setAttempt] = useState(0);
  const [logoutWarning, setLogoutWarning] = useState('');

  // Restores the stored session, once per attempt: the root runs it as an effect of `attempt`,
  // after its own start-up queries. A superseded run or a gone root ignores its outcome.
  const restore = () => {
    let current = true;
    invoke_reported('restore_session').then(
      (restored) => {
        if (!current) return;
        setUser(restored);
        setStartError('');
      },
      (rejection) => {
        if (!current) return;
        if (is_need_login(rejection)) {
          setUser(null);
          setStartError('');
        } else {
          setStartError(error_text(rejection));
        }
      },
    );
    return () => {
      current = false;
    };
  };

  const retry = () => {
    setStartError('');
    setAttempt((count) => count + 1);
  };

  const signed_in = (next: User) => {
    setLogoutWarning('');
    setUser(next);
  };

  // The player block's sign-out; `leaving` drops what belonged to the player before the call.
  const sign_out = (leaving: () => void): ConfirmRequest => ({
    title: 'Выйти из аккаунта?',
    text: 'Сборка и настройки останутся на месте. Чтобы вернуться, понадобится войти снова.',
    button: 'Выйти',
    action: () => {
      setLogoutWarning('');
      leaving();
      invoke_reported('logout')
        .catch((rejection) =>
          setLogoutWarning(
            `Ты вышел из аккаунта на этом устройстве. Сайт пока не подтвердил выход: ${error_text(rejection)}`,
          ),
        )
        .finally(() => setUser(null));
    },
  });

  // The start screen's way out of a stored sign-in that cannot be restored.
  const start_sign_out = (): ConfirmRequest => ({
    title: 'Выйти и войти заново?',
    text: 'Сохранённый вход будет удалён. Придётся ввести данные аккаунта снова.',
    button: 'Выйти',
    action: () => {
      invoke_reported('logout')
        .catch(() => {})
        .finally(() => {
          setStartError('');
          setUser(null);
        });
    },
  });

  return {
    user,
    attempt,
    startError,
    logoutWarning,
    restore,
    retry,
    signed_in,
    need_login: () => setUser(null),
    sign_out,
    start_sign_out,
  };
}
