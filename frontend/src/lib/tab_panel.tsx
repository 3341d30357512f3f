// The panel of one tab of the rail. Every panel stays rendered and is only hidden, so it keeps
// its own state across tab changes; the root gives it the id the tab button points to.
import type { ComponentChildren } from 'preact';

export function TabPanel({
  tab,
  class: cls,
  hidden,
  children,
}: {
  tab: string;
  class: string;
  hidden: boolean;
  children: ComponentChildren;
}) {
  return (
    <section
      class={cls}
      role="tabpanel"
      aria-labelledby={`t-${tab}`}
      data-panel={tab}
      hidden={hidden}
    >
      {children}
    </section>
  );
}
