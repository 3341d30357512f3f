// A link to a page of the network's site: it carries the full address, and a click opens it in
// the desktop's browser instead of the launcher's window.
import type { ComponentChildren } from 'preact';
import { open_site, site_url } from '../lib/site';

export function SiteLink({
  base,
  path,
  className = 'linkbtn',
  children,
}: {
  base: string;
  path: string;
  className?: string;
  children: ComponentChildren;
}) {
  return (
    <a
      class={className}
      href={site_url(base, path)}
      onClick={(event) => {
        event.preventDefault();
        void open_site(base, path);
      }}
    >
      {children}
    </a>
  );
}
