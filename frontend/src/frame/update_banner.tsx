// The offer of a new launcher version, under the title bar.
import { site_url } from '../lib/site';

export function UpdateBanner({
  version,
  installing,
  error,
  busy,
  siteBase,
  onInstall,
  onDismissError,
  onOpenSite,
}: {
  version: string;
  installing: boolean;
  error: string;
  // A game or a pack update runs: installing now would cut it off.
  busy: boolean;
  siteBase: string;
  onInstall: () => void;
  onDismissError: () => void;
  onOpenSite: (path: string) => void;
}) {
  if (error) {
    return (
      <div class="upd-banner" role="status">
        <span role="alert">Не удалось обновить лаунчер: {error}</span>
        <a
          class="linkbtn"
          href={site_url(siteBase, '/launcher')}
          onClick={(event) => {
            event.preventDefault();
            onOpenSite('/launcher');
          }}
        >
          Скачать новую версию вручную
        </a>
        <button type="button" class="btn btn-ghost btn-xs" onClick={onDismissError}>
          Закрыть
        </button>
      </div>
    );
  }
  return (
    <div class="upd-banner" role="status">
      <span>Вышла версия лаунчера {version}</span>
      <button
        type="button"
        class="btn btn-sun themed btn-xs"
        disabled={installing || busy}
        onClick={onInstall}
      >
        {installing ? 'Обновляем и перезапускаем…' : 'Обновить и перезапустить'}
      </button>
    </div>
  );
}
