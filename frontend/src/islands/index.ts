// The page's island renderer: the page root installs it once; screens only place canvases.
export { install_island_renderer, rescan_island_thumbnails } from './renderer';
