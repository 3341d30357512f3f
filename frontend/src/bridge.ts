// The page's only road to the native side: named commands with a JSON argument object and a
// promised reply, events pushed by the native side, and the few shell calls the window grants.
// Screens import from here, never from window.webkit.
//
// The native side answers every call with one JSON text, {ok: true, value} or {ok: false, error},
// parsed here so that records keep the member order the native side wrote; the promise resolves
// with the value or rejects with the error value unchanged (normally the Russian user text as a
// string), so screens compare rejection texts directly.

// ---- records --------------------------------------------------------------------------------

export type User = { id: string; nickname: string; uuid: string };

export type Settings = {
  ram_mb: number;
  java_path: string | null;
  jvm_args: string;
  channel: string;
  api_base: string;
  data_dir: string | null;
  width: number;
  height: number;
  fullscreen: boolean;
  close_on_launch: boolean;
};

export type ServerRow = {
  id: string;
  name: string;
  host: string;
  port: number;
  status: string;
  mc_version: string;
  loader: string;
  online: number | null;
  max: number | null;
  pack_version: string | null;
  installed: string | null;
  latest: string | null;
  latest_size: number | null;
  ping_ms: number | null;
  state: string;
};

export type ModInfo = {
  path: string;
  name: string;
  size: number;
  optional: boolean;
  enabled: boolean;
};

export type PackProgress = {
  server: string;
  phase: string;
  done: number;
  total: number;
  speed: number;
};

export type GameExit = { server: string; code: number | null; error: string | null };

// ---- commands -------------------------------------------------------------------------------

type NoArgs = Record<string, never>;
type Server = { server: string };

// Every launcher command with its arguments (keys exactly as the native side reads them) and its
// reply.
export interface CommandMap {
  login: { args: { email: string; password: string }; result: User };
  login_browser: { args: { provider: 'discord' | 'zern' }; result: User };
  cancel_browser_login: { args: NoArgs; result: null };
  restore_session: { args: NoArgs; result: User | null };
  logout: { args: NoArgs; result: null };
  servers: { args: NoArgs; result: ServerRow[] };
  news: { args: { kind: string }; result: unknown };
  friends: { args: NoArgs; result: unknown };
  my_settlement: { args: Server; result: unknown };
  skin: { args: { uuid: string }; result: string | null };
  update_pack: { args: Server; result: null };
  pause_update: { args: Server; result: null };
  resume_update: { args: Server; result: null };
  cancel_update: { args: Server; result: null };
  list_mods: { args: Server; result: ModInfo[] };
  set_mod_enabled: { args: { server: string; path: string; enabled: boolean }; result: null };
  play: { args: Server; result: null };
  open_folder: { args: { server: string | null; sub: string }; result: null };
  list_screenshots: { args: Server; result: string[] };
  get_settings: { args: NoArgs; result: { settings: Settings; max_ram_mb: number } };
  save_settings: { args: { settings: Settings }; result: Settings };
  launcher_log: { args: { level: string; scope: string; message: string }; result: null };
  send_report: { args: { server: string | null; message: string }; result: string };
  auto_report: {
    args: { kind: string; source: string; message: string; serverId: string | null };
    result: null;
  };
  check_update: { args: NoArgs; result: string | null };
  install_update: { args: NoArgs; result: null };
}

export type Command = keyof CommandMap;
export type CommandArgs<K extends Command> = CommandMap[K]['args'];
export type CommandResult<K extends Command> = CommandMap[K]['result'];
// A command without arguments may be called without an argument object.
export type ArgsParam<K extends Command> = NoArgs extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

// How the native side reads each argument; a key of one kind accepts:
// text: a string; text_or_null: a string, null or no key; boolean: true or false; settings: a
// Settings object.
export type ArgKind = 'text' | 'text_or_null' | 'boolean' | 'settings';

// The argument keys of every command in the order the native side reads them. The type makes it
// list exactly the keys of the map above; a test holds it against the native table.
export const command_keys = {
  login: { email: 'text', password: 'text' },
  login_browser: { provider: 'text' },
  cancel_browser_login: {},
  restore_session: {},
  logout: {},
  servers: {},
  news: { kind: 'text' },
  friends: {},
  my_settlement: { server: 'text' },
  skin: { uuid: 'text' },
  update_pack: { server: 'text' },
  pause_update: { server: 'text' },
  resume_update: { server: 'text' },
  cancel_update: { server: 'text' },
  list_mods: { server: 'text' },
  set_mod_enabled: { server: 'text', path: 'text', enabled: 'boolean' },
  play: { server: 'text' },
  open_folder: { server: 'text_or_null', sub: 'text' },
  list_screenshots: { server: 'text' },
  get_settings: {},
  save_settings: { settings: 'settings' },
  launcher_log: { level: 'text', scope: 'text', message: 'text' },
  send_report: { server: 'text_or_null', message: 'text' },
  auto_report: { kind: 'text', source: 'text', message: 'text', serverId: 'text_or_null' },
  check_update: {},
  install_update: {},
} as const satisfies { [K in Command]: { [A in keyof CommandArgs<K>]-?: ArgKind } };

// ---- the channel ----------------------------------------------------------------------------

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
type MessageHandler = { postMessage(message: unknown): unknown };

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const NO_BRIDGE = 'Нет связи с лаунчером';

function parseReply(raw: unknown): Reply | null {
  if (typeof raw !== 'string') return null;
  try {
    return JSON.parse(raw) as Reply | null;
  } catch {
    return null;
  }
}

function channel(): MessageHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.webkit?.messageHandlers?.zern;
}

// Calls waiting for their reply, by id. The native side answers each call once, later, through
// window.__zernReply. The ids start from a random tag of this page, so that a reply meant for the
// page before a reload finds nothing to answer here.
const waiting = new Map<string, (raw: unknown) => void>();
const PAGE_TAG = Math.random().toString(36).slice(2, 10);
let lastCall = 0;

// Called by the native side with a call's id and its reply text.
export function deliverReply(id: string, raw: unknown): void {
  const settle = waiting.get(id);
  waiting.delete(id);
  settle?.(raw);
}

// Configurable, unlike the events' entry: the shell's own tests put their listener in front of it.
if (typeof window !== 'undefined' && !('__zernReply' in window)) {
  Object.defineProperty(window, '__zernReply', { value: deliverReply, configurable: true });
}

async function call(cmd: string, args: object): Promise<unknown> {
  const handler = channel();
  if (!handler) throw NO_BRIDGE;
  const id = `${PAGE_TAG}-${++lastCall}`;
  const raw = await new Promise<unknown>((resolve, reject) => {
    waiting.set(id, resolve);
    try {
      handler.postMessage({ id, cmd, args });
    } catch (error) {
      waiting.delete(id);
      reject(error);
    }
  });
  const reply = parseReply(raw);
  if (reply && typeof reply === 'object' && reply.ok === true) return reply.value;
  if (reply && typeof reply === 'object' && reply.ok === false) throw reply.error;
  throw NO_BRIDGE;
}

// One launcher command. Screens call commands through invoke_reported (lib/invoke_reported.ts).
export function invoke<K extends Command>(
  cmd: K,
  ...[args]: ArgsParam<K>
): Promise<CommandResult<K>> {
  return call(cmd, args ?? {}) as Promise<CommandResult<K>>;
}

// ---- events ---------------------------------------------------------------------------------

export interface EventMap {
  'pack-progress': PackProgress;
  'game-log': string;
  'game-exit': GameExit;
}

// The window's own events, sent by the shell.
const RESIZED = 'zern://resize';
const FOCUS_CHANGED = 'zern://focus';

export type EventMessage<T> = { event: string; payload: T };
export type UnlistenFn = () => void;

const listeners = new Map<string, Set<(message: EventMessage<unknown>) => void>>();

function subscribe(event: string, callback: (message: EventMessage<unknown>) => void): UnlistenFn {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(callback);
  return () => {
    listeners.get(event)?.delete(callback);
  };
}

export async function listen<E extends keyof EventMap>(
  event: E,
  handler: (message: EventMessage<EventMap[E]>) => void,
): Promise<UnlistenFn> {
  return subscribe(event, handler as (message: EventMessage<unknown>) => void);
}

// Called by the native side with the events that arrived since its last call, in order.
export function deliverEvents(batch: Array<[string, unknown]>): void {
  for (const [event, payload] of batch) {
    for (const callback of [...(listeners.get(event) ?? [])]) {
      try {
        callback({ event, payload });
      } catch (error) {
        // One failing screen must not keep the event from the others.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }
}

if (typeof window !== 'undefined' && !('__zernEvents' in window)) {
  Object.defineProperty(window, '__zernEvents', { value: deliverEvents, configurable: false });
}

// ---- shell calls ----------------------------------------------------------------------------

// A local file as a URL the page may load (images); the native side serves only folders it
// has allowed.
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export function appVersion(): Promise<string> {
  return call('plugin:app|version', {}) as Promise<string>;
}

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest';

// The window the page lives in.
export const currentWindow = {
  minimize: () => call('plugin:window|minimize', {}) as Promise<null>,
  close: () => call('plugin:window|close', {}) as Promise<null>,
  toggleMaximize: () => call('plugin:window|toggle_maximize', {}) as Promise<null>,
  isMaximized: () => call('plugin:window|is_maximized', {}) as Promise<boolean>,
  startDragging: () => call('plugin:window|start_dragging', {}) as Promise<null>,
  startResizeDragging: (direction: ResizeDirection) =>
    call('plugin:window|start_resize_dragging', { direction }) as Promise<null>,
  // After every change of the window's size or maximised state.
  onResized: async (handler: () => void): Promise<UnlistenFn> => subscribe(RESIZED, handler),
  // true when the window took the input focus, false when it lost it.
  onFocusChanged: async (handler: (focused: boolean) => void): Promise<UnlistenFn> =>
    subscribe(FOCUS_CHANGED, (message) => handler(message.payload === true)),
};

export type OpenDialogOptions = Readonly<{
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}>;

// The desktop's file or folder picker; null when the player cancels.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return call('plugin:dialog|open', { options }) as Promise<string | string[] | null>;
}

// Opens a URL of the maker's site in the desktop's browser; other URLs are refused.
export function openUrl(url: string): Promise<null> {
  return call('plugin:opener|open_url', { url }) as Promise<null>;
}
