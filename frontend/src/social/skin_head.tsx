// A player's face from their skin, drawn over a default face so that a missing or slow skin
// still shows a head.
import { useEffect, useState } from 'preact/hooks';
import { skin_cache } from './skin_cache';

// A default 64 × 64 skin: dark brown hair, light skin, blue eyes, an empty hat layer.
export const FALLBACK_SKIN =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAA2UlEQVR42u3ZsQnCQBSA4YxhZSdYiqUEB8gMDmBlZWFtnTo4hzM4gJUbOEfklAhCEhEVzeX74XGxvM88G5PkSdlkWM5GgzKcdc/H3bp1kq7XdvlwRg/QdvneAFgBK2AFrEC0K1Bd6FfTCYDq2246owc47/PaieINaLrcpyYKgNB8dbp/Ds+h3gBUc8iX1+ndGxCmWGQP0zuAaH8DpmlevjNpXvz1AAAA4LsA4832rwcAAAAAAAAAAAAAAACSJEmSJEm3uv7nKAAAAAAAAAAAAAAAAAAAAADg5S5hgJOQfPfcGAAAAABJRU5ErkJggg==';

export function SkinHead({
  uuid,
  size = 24,
  className,
  title,
}: {
  uuid: string | null | undefined;
  size?: number;
  className?: string;
  title?: string;
}) {
  const [skin, setSkin] = useState<string | null>(() => (uuid ? skin_cache.known(uuid) ?? null : null));

  useEffect(() => {
    if (!uuid) {
      setSkin(null);
      return;
    }
    const known = skin_cache.known(uuid);
    setSkin(known ?? null);
    if (known !== undefined) return;
    let shown = true;
    void skin_cache.lookup(uuid).then((found) => {
      if (shown) setSkin(found);
    });
    return () => {
      shown = false;
    };
  }, [uuid]);

  const o = size / 8;
  const at = (x: number, y: number) => `${x * o}px ${y * o}px`;
  const layers = skin
    ? [`url("${skin}")`, `url("${skin}")`, `url("${FALLBACK_SKIN}")`, `url("${FALLBACK_SKIN}")`]
    : [`url("${FALLBACK_SKIN}")`, `url("${FALLBACK_SKIN}")`];
  const positions = skin
    ? [at(-40, -8), at(-8, -8), at(-40, -8), at(-8, -8)]
    : [at(-40, -8), at(-8, -8)];
  return (
    <span
      class={className ? `head ${className}` : 'head'}
      role={title ? 'img' : undefined}
      aria-label={title}
      aria-hidden={title ? undefined : 'true'}
      style={{
        width: `${size}px`,
        height: `${size}px`,
        borderRadius: `${Math.max(3, Math.round(size / 6))}px`,
        backgroundImage: layers.join(', '),
        backgroundPosition: positions.join(', '),
        backgroundSize: layers.map(() => `${64 * o}px auto`).join(', '),
      }}
    />
  );
}
