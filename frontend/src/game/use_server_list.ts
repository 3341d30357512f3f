// The page-wide server list: loaded at sign-in, every minute while the window is visible, when the
// window gains the focus or becomes visible, and on demand; emptied at sign-out.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { currentWindow, type ServerRow, type User } from '../bridge';
import { invoke_reported } from '../lib/invoke_reported';
import { read_stored, SERVER_KEY, write_stored } from '../lib/storage';
import { selected_server, ServerListLoader } from './server_list';

export const SERVER_POLL_MS = 60_000;

export function useServerList(user: User | null | undefined, onNeedLogin: () => void) {
  const [list, setList] = useState<ServerRow[] | null>(null);
  const [error, setError] = useState('');
  const [selectedId, setSelectedId] = useState<string | null>(() => read_stored(SERVER_KEY));
  const needLogin = useRef(onNeedLogin);
  needLogin.current = onNeedLogin;

  const loader = useMemo(
    () =>
      new ServerListLoader(() => invoke_reported('servers'), {
        started: () => setError(''),
        list: (rows) => {
          // The page's own timing: the servers screen marks when it has drawn this list.
          performance.mark('zern:servers-reply');
          setList(rows);
        },
        error: setError,
        need_login: () => needLogin.current(),
      }),
    [],
  );

  useEffect(() => {
    if (!user) {
      loader.invalidate();
      setList(null);
      return;
    }
    loader.load();
    const visible = () => document.visibilityState !== 'hidden';
    const timer = setInterval(() => {
      if (visible()) loader.load();
    }, SERVER_POLL_MS);
    const onFocus = () => loader.load();
    const onVisibility = () => {
      if (visible()) loader.load();
    };
    window.addEventListener('focus', onFocus);
    document.addEventListener('visibilitychange', onVisibility);
    let gone = false;
    let stopShell: (() => void) | null = null;
    currentWindow
      .onFocusChanged((focused) => {
        if (focused) loader.load();
      })
      .then(
        (stop) => {
          if (gone) stop();
          else stopShell = stop;
        },
        () => {},
      );
    return () => {
      gone = true;
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
      document.removeEventListener('visibilitychange', onVisibility);
      stopShell?.();
    };
  }, [user, loader]);

  return {
    list,
    error,
    selectedId,
    selected: selected_server(list, selectedId),
    reload: () => loader.load(),
    select: (id: string) => {
      setSelectedId(id);
      write_stored(SERVER_KEY, id);
    },
    // The update has started: the row shows it before the command answers.
    mark_updating: (id: string) =>
      setList((rows) => rows?.map((row) => (row.id === id ? { ...row, state: 'updating' } : row)) ?? rows),
  };
}
