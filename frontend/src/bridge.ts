// The page's only road to the native side: named commands with a JSON argument object and a
// promised reply, and events pushed by the native side.
//
// The native side answers every call with one JSON text, {ok: true, value} or {ok: false, error},
// parsed here so that records keep the member order the native side wrote; the promise resolves
// with the value or rejects with the error value unchanged (normally the Russian user text as a
// string), so screens compare rejection texts directly.

export type Args = Record<string, unknown>;
export type EventMessage<T> = { event: string; payload: T };
export type UnlistenFn = () => void;

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
type MessageHandler = { postMessage(message: unknown): Promise<unknown> };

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

export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const handler = channel();
  if (!handler) throw NO_BRIDGE;
  const reply = parseReply(await handler.postMessage({ cmd, args }));
  if (reply && typeof reply === 'object' && reply.ok === true) return reply.value as T;
  if (reply && typeof reply === 'object' && reply.ok === false) throw reply.error;
  throw NO_BRIDGE;
}

const listeners = new Map<string, Set<(message: EventMessage<unknown>) => void>>();

export async function listen<T>(
  event: string,
  handler: (message: EventMessage<T>) => void,
): Promise<UnlistenFn> {
  const callback = handler as (message: EventMessage<unknown>) => void;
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

if (typeof window !== 'undefined') {
  Object.defineProperty(window, '__zernEvents', { value: deliverEvents, configurable: false });
}

// A local file as a URL the page may load (images); the native side serves only folders it
// has allowed.
export function assetUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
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
  minimize: () => invoke<null>('plugin:window|minimize'),
  close: () => invoke<null>('plugin:window|close'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  startResizeDragging: (direction: ResizeDirection) =>
    invoke<null>('plugin:window|start_resize_dragging', { direction }),
};

export type OpenDialogOptions = {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
};

// The desktop's file or folder picker; null when the player cancels.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

// Opens a URL of the maker's site in the desktop's browser; other URLs are refused.
export function openUrl(url: string): Promise<null> {
  return invoke<null>('plugin:opener|open_url', { url });
}
