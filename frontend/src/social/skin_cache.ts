// Player heads: one lookup per uuid for the page's life, shared by every head that shows it; a
// failed lookup is asked again no sooner than a minute later.
import { invoke } from '../bridge';

export const SKIN_RETRY_MS = 60_000;

// Only the native side's own form is used as a picture.
const SKIN_URL = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;

type Ask = (uuid: string) => Promise<unknown>;

export class SkinCache {
  private readonly resolved = new Map<string, string | null>();
  private readonly pending = new Map<string, Promise<string | null>>();

  // `skin` is called directly: a failed lookup is neither logged nor reported.
  constructor(private readonly ask: Ask = (uuid) => invoke('skin', { uuid })) {}

  // undefined while nothing is known.
  known(uuid: string): string | null | undefined {
    return this.resolved.get(uuid);
  }

  // Never rejects: a failure yields null.
  lookup(uuid: string): Promise<string | null> {
    const shared = this.pending.get(uuid);
    if (shared) return shared;
    // A synchronous throw of the channel counts as a failed lookup too.
    const lookup: Promise<string | null> = Promise.resolve()
      .then(() => this.ask(uuid))
      .then(
        (value) => {
          const url = typeof value === 'string' && SKIN_URL.test(value) ? value : null;
          this.resolved.set(uuid, url);
          return url;
        },
        () => {
          setTimeout(() => {
            if (this.pending.get(uuid) === lookup) this.pending.delete(uuid);
          }, SKIN_RETRY_MS);
          return null;
        },
      );
    this.pending.set(uuid, lookup);
    return lookup;
  }
}

export const skin_cache = new SkinCache();
