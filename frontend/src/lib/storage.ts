// The page's two values of its own. Every access is guarded: without local storage the page
// starts with the defaults and drops writes.
export const WORLD_KEY = 'zern.world';
export const SERVER_KEY = 'zern.launcher.server';

export function read_stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write_stored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // dropped
  }
}

export type World = 'tfg' | 'rpg';

// "rpg" is the night world; anything else, or no storage, the day world.
export function stored_world(): World {
  return read_stored(WORLD_KEY) === 'rpg' ? 'rpg' : 'tfg';
}

// The style sheet and the island renderer follow this attribute.
export function apply_world(world: World): void {
  document.documentElement.setAttribute('data-server', world);
}
