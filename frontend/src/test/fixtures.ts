// Records the page's tests build on.
import type { ServerRow } from '../bridge';

// A server of the list: TerraFirmaGreg, ready, with a newer release of 1.2 GiB.
export function row(over: Partial<ServerRow> = {}): ServerRow {
  return {
    id: 'tfg',
    name: 'TerraFirmaGreg',
    host: '127.0.0.1',
    port: 25565,
    status: 'live',
    mc_version: '1.20.1',
    loader: 'forge-47.2.0',
    online: 34,
    max: 200,
    pack_version: null,
    installed: '1.0.0',
    latest: '1.1.0',
    latest_size: 1_288_490_189,
    ping_ms: 42,
    state: 'ready',
    ...over,
  };
}
