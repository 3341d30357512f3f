// The native side as the page's tests see it: a stand-in for the web view's message handler
// that answers each call from a table of handlers, as one JSON text like the real channel.
import { vi } from 'vitest';
import type { Settings } from '../bridge';

export type Call = { cmd: string; args: Record<string, unknown> };
type Handler = (args: Record<string, unknown>) => unknown;

// The page's reply entry, which the bridge defines on the window.
export function reply_to_page(id: string, raw: unknown): void {
  (window as unknown as { __zernReply: (id: string, raw: unknown) => void }).__zernReply(id, raw);
}

export class Rejection {
  constructor(readonly error: unknown) {}
}

export class FakeNative {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();

  constructor() {
    // Each call is answered later through the page's reply entry, as the native side does.
    const answer = async (message: Call): Promise<string> => {
      this.calls.push({ cmd: message.cmd, args: message.args });
      const handler = this.handlers.get(message.cmd);
      if (!handler) return JSON.stringify({ ok: true, value: null });
      try {
        const value = await handler(message.args);
        if (value instanceof Rejection) return JSON.stringify({ ok: false, error: value.error });
        return JSON.stringify({ ok: true, value: value ?? null });
      } catch (error) {
        return JSON.stringify({ ok: false, error });
      }
    };
    const postMessage = vi.fn((message: Call & { id: string }) => {
      void answer(message).then((raw) => reply_to_page(message.id, raw));
    });
    (window as unknown as { webkit: unknown }).webkit = {
      messageHandlers: { zern: { postMessage } },
    };
  }

  // A handler may return a value, a Rejection, or a promise of either.
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  // Answers one call later, when the test says so.
  deferred(cmd: string): Array<{ resolve: (value: unknown) => void; reject: (error: unknown) => void }> {
    const waiting: Array<{ resolve: (value: unknown) => void; reject: (error: unknown) => void }> = [];
    this.on(
      cmd,
      () =>
        new Promise((resolve) => {
          waiting.push({ resolve, reject: (error) => resolve(new Rejection(error)) });
        }),
    );
    return waiting;
  }

  named(cmd: string): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }
}

export const SETTINGS: Settings = {
  ram_mb: 6144,
  java_path: null,
  jvm_args: '-XX:+UseG1GC -XX:MaxGCPauseMillis=50',
  channel: 'stable',
  api_base: 'https://api.zern.test',
  data_dir: null,
  width: 1920,
  height: 1080,
  fullscreen: false,
  close_on_launch: true,
};
