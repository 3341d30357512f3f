import { defineConfig } from 'vitest/config';

// The page is embedded into the launcher and served from its own scheme, so everything it
// needs must be in dist: no CDN, no inline scripts (the content security policy allows only
// scripts of the page's own origin). JSX is compiled for Preact by Vite's own transformer.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    // Fonts are far above the inline limit anyway; nothing becomes a data URL by surprise.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // "unbounded-cyrillic-wght-normal.woff2" is served as "unbounded-cyrillic-<hash>.woff2".
        assetFileNames: (asset) =>
          /\.woff2$/.test(asset.names?.[0] ?? '')
            ? `assets/${(asset.names[0] ?? '').replace(/-wght-normal\.woff2$/, '')}-[hash][extname]`
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // The tests run on fake clocks and counted frames; the limit only ends a test that hangs,
    // so it stands far above any test's work on a busy machine (vitest's own is 5 s).
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
