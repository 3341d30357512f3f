// The page-wide state of games and pack updates: which server's game runs, each update's
// progress and pause, the last failed command, the game's log, the toast and the crash dialog
// request; the handlers of the action buttons and the listeners of the native events.
import { useEffect, useRef, useState } from 'preact/hooks';
import { listen, type ServerRow, type UnlistenFn } from '../bridge';
import type { CrashRequest } from '../dialogs/crash_dialog';
import { error_text, is_need_login, STOPPED } from '../lib/errors';
import { invoke_reported } from '../lib/invoke_reported';
import type { ProgressEntry } from './download_bar_model';
import {
  append_log_line,
  exit_is_unclean,
  exit_title,
  progress_entry,
  read_exit,
  read_progress,
} from './game_events';
import type { RunningServer } from './server_rules';

export const TOAST_MS = 3000;
const LOG_REDRAW_MS = 100;

type Links = {
  // The latest server list, read when an event needs a server's name.
  servers: () => ServerRow[] | null;
  reload: () => void;
  mark_updating: (id: string) => void;
  need_login: () => void;
};

export function useGame(links: Links) {
  const [progress, setProgress] = useState<Record<string, ProgressEntry>>({});
  const [paused, setPaused] = useState<Record<string, boolean>>({});
  const [runningId, setRunningId] = useState<string | null>(null);
  const [pageError, setPageError] = useState('');
  const [toast, setToast] = useState<string | null>(null);
  const [crash, setCrash] = useState<CrashRequest | null>(null);
  // Lines can arrive far faster than the page can draw them: the buffer is plain, and its view
  // is redrawn at once for the first lines and then at most every LOG_REDRAW_MS.
  const [logVersion, setLogVersion] = useState(0);
  const log = useRef<string[]>([]);
  const logServer = useRef<string | null>(null);
  const logTimer = useRef<ReturnType<typeof setTimeout>>();
  const logDrawn = useRef(0);
  // Read by the action rule at render time; set together with runningId.
  const running = useRef<RunningServer | null>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();
  const linksRef = useRef(links);
  linksRef.current = links;

  const set_running = (value: RunningServer | null) => {
    running.current = value;
    setRunningId(value?.id ?? null);
  };

  const show_toast = (text: string) => {
    setToast(text);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
  };

  const log_changed = () => {
    if (logTimer.current !== undefined) return;
    const wait = Math.max(0, logDrawn.current + LOG_REDRAW_MS - performance.now());
    logTimer.current = setTimeout(() => {
      logTimer.current = undefined;
      logDrawn.current = performance.now();
      setLogVersion((v) => v + 1);
    }, wait);
  };

  const handle_command_error = (rejection: unknown) => {
    if (is_need_login(rejection)) linksRef.current.need_login();
    else setPageError(error_text(rejection));
  };

  const name_of = (id: string) => linksRef.current.servers()?.find((row) => row.id === id)?.name;

  const set_paused = (id: string, value: boolean) =>
    setPaused((map) => (map[id] === value ? map : { ...map, [id]: value }));

  useEffect(() => {
    const subscriptions: Array<Promise<UnlistenFn>> = [
      listen('pack-progress', ({ payload }) => {
        const p = read_progress(payload);
        if (!p) return;
        setProgress((map) => ({ ...map, [p.server]: progress_entry(map[p.server], p) }));
        if (p.phase !== 'done' && p.phase !== 'stopped') return;
        set_paused(p.server, false);
        if (p.phase === 'done') show_toast(`Сборка «${name_of(p.server) ?? 'Сборка'}» обновлена`);
        linksRef.current.reload();
      }),
      listen('game-log', ({ payload }) => {
        if (typeof payload !== 'string') return;
        append_log_line(log.current, payload);
        log_changed();
      }),
      listen('game-exit', ({ payload }) => {
        const x = read_exit(payload);
        if (!x) return;
        set_running(null);
        if (exit_is_unclean(x))
          setCrash({ title: exit_title(x), lines: [...log.current], server: x.server || null });
      }),
    ];
    return () => {
      for (const subscription of subscriptions) void subscription.then((stop) => stop());
      clearTimeout(logTimer.current);
      clearTimeout(toastTimer.current);
    };
  }, []);

  const onPlay = (id: string) => {
    setPageError('');
    log.current = [];
    logServer.current = id;
    // The emptied view shows at once, and the game's first line will too.
    logDrawn.current = 0;
    setLogVersion((v) => v + 1);
    set_running({ id, name: name_of(id) ?? id });
    invoke_reported('play', { server: id }).catch((rejection) => {
      set_running(null);
      handle_command_error(rejection);
    });
  };

  const onUpdate = (id: string) => {
    setPageError('');
    set_paused(id, false);
    linksRef.current.mark_updating(id);
    invoke_reported('update_pack', { server: id })
      .catch((rejection) => {
        if (error_text(rejection) !== STOPPED) handle_command_error(rejection);
      })
      .finally(() => linksRef.current.reload());
  };

  const onPause = (id: string) => {
    set_paused(id, true);
    invoke_reported('pause_update', { server: id }).catch(handle_command_error);
  };

  const onResume = (id: string) => {
    set_paused(id, false);
    invoke_reported('resume_update', { server: id }).catch(handle_command_error);
  };

  const onCancel = (id: string) => {
    set_paused(id, false);
    setProgress((map) => {
      if (!(id in map)) return map;
      const { [id]: _gone, ...rest } = map;
      return rest;
    });
    invoke_reported('cancel_update', { server: id }).catch(handle_command_error);
  };

  return {
    progress,
    paused,
    runningId,
    running: running.current,
    pageError,
    toast,
    crash,
    log: log.current,
    logServer: logServer.current,
    logVersion,
    onPlay,
    onUpdate,
    onPause,
    onResume,
    onCancel,
    close_crash: () => setCrash(null),
    // Sign-out: the last error and an open crash dialog go; games and updates go on.
    signed_out: () => {
      setPageError('');
      setCrash(null);
    },
    // Some update has not ended yet (the launcher update must wait for it).
    updating: Object.values(progress).some((p) => p.phase !== 'done' && p.phase !== 'stopped'),
  };
}
