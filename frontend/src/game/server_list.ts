// The page-wide server list: its reply read at the boundary, the loader whose latest request is
// the only one that counts, and the rule that picks the selected server.
import type { ServerRow } from '../bridge';
import { error_text, is_need_login } from '../lib/errors';

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback;
}

function text_or_null(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function number_or_null(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// Rows without an id cannot be chosen or keyed and are left out; every other field gets its
// empty value when the reply lacks it.
export function read_servers(reply: unknown): ServerRow[] {
  if (!Array.isArray(reply)) return [];
  const rows: ServerRow[] = [];
  for (const item of reply) {
    if (typeof item !== 'object' || item === null) continue;
    const r = item as Record<string, unknown>;
    if (typeof r.id !== 'string' || r.id === '') continue;
    rows.push({
      id: r.id,
      name: text(r.name, r.id),
      host: text(r.host),
      port: number_or_null(r.port) ?? 0,
      status: text(r.status),
      mc_version: text(r.mc_version),
      loader: text(r.loader),
      online: number_or_null(r.online),
      max: number_or_null(r.max),
      pack_version: text_or_null(r.pack_version),
      installed: text_or_null(r.installed),
      latest: text_or_null(r.latest),
      latest_size: number_or_null(r.latest_size),
      ping_ms: number_or_null(r.ping_ms),
      state: text(r.state),
    });
  }
  return rows;
}

// The stored choice when the list has it, else the first server that is open, else the first.
export function selected_server(list: ServerRow[] | null, selected_id: string | null): ServerRow | null {
  if (!list || list.length === 0) return null;
  return (
    list.find((row) => row.id === selected_id) ??
    list.find((row) => row.state !== 'soon') ??
    list[0]
  );
}

export type ServerListSink = {
  started: () => void;
  list: (rows: ServerRow[]) => void;
  error: (text: string) => void;
  need_login: () => void;
};

// Loads overlap (timer, focus, retry, the end of an update); only the reply or failure of the
// latest load reaches the page.
export class ServerListLoader {
  private counter = 0;

  constructor(
    private readonly fetch: () => Promise<unknown>,
    private readonly sink: ServerListSink,
  ) {}

  load(): void {
    const mine = ++this.counter;
    this.sink.started();
    this.fetch().then(
      (reply) => {
        if (mine === this.counter) this.sink.list(read_servers(reply));
      },
      (rejection) => {
        if (mine !== this.counter) return;
        if (is_need_login(rejection)) this.sink.need_login();
        else this.sink.error(error_text(rejection));
      },
    );
  }

  // Drops every load still in flight (sign-out: a late reply must not fill the next player's
  // list).
  invalidate(): void {
    this.counter += 1;
  }
}
