// What the home and servers screens show in place of servers: the list failed to load, or the
// network has none open yet. Both offer to load the list again.
import { StateNotice } from '../lib/status';

export function ServersFailedNotice({ error, onReload }: { error: string; onReload: () => void }) {
  return (
    <StateNotice
      glyph="error"
      title="Не удалось загрузить серверы"
      action={
        <button type="button" class="btn btn-sun themed btn-sm" onClick={onReload}>
          Повторить
        </button>
      }
    >
      {error}
    </StateNotice>
  );
}

export function NoServersNotice({ onReload }: { onReload: () => void }) {
  return (
    <StateNotice
      glyph="server"
      title="Серверов пока нет"
      action={
        <button type="button" class="btn btn-ghost btn-sm" onClick={onReload}>
          Обновить список
        </button>
      }
    >
      Как только откроется первый сервер, он появится здесь.
    </StateNotice>
  );
}
