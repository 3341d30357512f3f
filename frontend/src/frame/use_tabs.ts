// The current tab and the switch between tabs: animated where the engine allows it, and held
// back while the settings tab has changes that fail to save.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { rescan_island_thumbnails } from '../islands';
import { is_webkitgtk, prefers_reduced_motion } from '../lib/platform';
import { tab_index, type TabId } from './tabs';

type ViewTransitionDocument = Document & {
  startViewTransition?: (
    update: (() => unknown) | { update: () => unknown; types: string[] },
  ) => { finished: Promise<unknown>; ready: Promise<unknown>; updateCallbackDone: Promise<unknown> };
};

// Starts a view transition for a tab change, or changes the tab at once where the engine, the
// player's preference or the document does not allow one.
export function change_tab_animated(apply: () => void, direction: 'up' | 'down'): void {
  const doc = document as ViewTransitionDocument;
  if (prefers_reduced_motion() || typeof doc.startViewTransition !== 'function' || is_webkitgtk()) {
    apply();
    return;
  }
  // The update resolves after the next render, which Preact schedules after the state change.
  const update = () => {
    apply();
    return new Promise((resolve) => setTimeout(resolve, 0));
  };
  let transition;
  try {
    transition = doc.startViewTransition({ update, types: [direction] });
  } catch {
    try {
      transition = doc.startViewTransition(update);
    } catch {
      apply();
      return;
    }
  }
  for (const promise of [transition.finished, transition.ready, transition.updateCallbackDone]) {
    promise.catch(() => {});
  }
}

// `signedIn` changes with the player: a new main layout brings its panels without their ids.
export function useTabs(signedIn: unknown) {
  const [tab, setTab] = useState<TabId>('home');
  // The settings screen publishes whether it has unsaved changes and how to save them.
  const settingsDirty = useRef(false);
  const settingsSave = useRef<() => Promise<boolean>>(async () => true);
  const screenArea = useRef<HTMLDivElement>(null);

  // Thumbnails on the newly shown tab are drawn at the size they have there.
  useEffect(() => {
    const frame = requestAnimationFrame(() => rescan_island_thumbnails());
    return () => cancelAnimationFrame(frame);
  }, [tab]);

  // Panels that came without an id get one from their data-panel attribute.
  useLayoutEffect(() => {
    screenArea.current?.querySelectorAll<HTMLElement>('[data-panel]:not([id])').forEach((panel) => {
      panel.id = `p-${panel.dataset.panel}`;
    });
  }, [tab, signedIn]);

  const change_tab = (target: TabId) => {
    const direction = tab_index(target) < tab_index(tab) ? 'up' : 'down';
    change_tab_animated(() => setTab(target), direction);
  };

  // Leaving the settings with unsaved changes saves first and switches only when that worked.
  // Reports whether the tab changed now.
  const switch_tab = (target: TabId): boolean => {
    if (target === tab) return false;
    if (tab === 'settings' && settingsDirty.current) {
      void settingsSave.current().then((ok) => {
        if (!ok) return;
        change_tab(target);
        document.getElementById(`t-${target}`)?.focus();
      });
      return false;
    }
    change_tab(target);
    return true;
  };

  return { tab, switch_tab, screenArea, settingsDirty, settingsSave };
}
