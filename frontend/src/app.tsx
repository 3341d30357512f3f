import { useEffect, useState } from 'preact/hooks';
import { appVersion } from './bridge';

export function App() {
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    appVersion()
      .then(setVersion)
      .catch(() => setVersion(null));
  }, []);

  return (
    <main class="shell">
      <h1 class="shell__name">ZERN</h1>
      <p class="shell__version" data-testid="version">
        {version ? `лаунчер ${version}` : 'лаунчер'}
      </p>
    </main>
  );
}
