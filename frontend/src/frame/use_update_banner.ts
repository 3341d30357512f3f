// The offer of a new launcher version: looked for once when the page starts, then installed on
// the player's word; a failed installation can be tried again any number of times.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';

export function useUpdateBanner() {
  const [version, setVersion] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    invoke_reported('check_update').then(
      (found) => {
        if (typeof found === 'string') setVersion(found);
      },
      () => {},
    );
  }, []);

  const install = () => {
    setError('');
    setInstalling(true);
    invoke_reported('install_update').catch((rejection) => {
      setInstalling(false);
      setError(error_text(rejection));
    });
  };

  return { version, installing, error, install, dismiss_error: () => setError('') };
}
