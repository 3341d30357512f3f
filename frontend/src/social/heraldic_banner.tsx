import type { JSX } from 'preact';
import { useMemo } from 'preact/hooks';
import { banner_cells } from './banner';
import type { Banner } from './settlement';

export function HeraldicBanner({
  name,
  banner,
  className = 'banner',
  style,
  label,
}: {
  name: string;
  banner?: Banner | null;
  className?: string;
  style?: JSX.CSSProperties;
  label?: string;
}) {
  const cells = useMemo(() => banner_cells(name, banner), [name, banner]);
  return (
    <svg
      class={className}
      style={style}
      viewBox="0 0 11 15"
      role="img"
      aria-label={label ?? `Герб ${name}`}
      shape-rendering="crispEdges"
      focusable="false"
    >
      {cells.map((c, i) => (
        <rect key={i} x={c.x} y={c.y} width={c.w} height={c.h} fill={c.fill} />
      ))}
    </svg>
  );
}
