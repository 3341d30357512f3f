// A tab whose screen is not built yet: the panel exists, so the rail and its keys work.
import type { TabId } from '../frame/tabs';

export function PlaceholderPanel({ tab, hidden }: { tab: TabId; hidden: boolean }) {
  return (
    <section
      class={`l-${tab}`}
      role="tabpanel"
      aria-labelledby={`t-${tab}`}
      data-panel={tab}
      hidden={hidden}
    />
  );
}
