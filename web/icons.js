// Line icons drawn as SVG through the DOM: no image files, no icon font.
const kSvg = 'http://www.w3.org/2000/svg';

const kPaths = {
  minimize: ['M4 12h8'],
  maximize: ['M4.5 4.5h7v7h-7z'],
  restore: ['M6 3.5h6.5V10', 'M3.5 6h6.5v6.5H3.5z'],
  close: ['M4.5 4.5l7 7', 'M11.5 4.5l-7 7'],
  search: ['M7 12a5 5 0 1 0 0-10 5 5 0 0 0 0 10z', 'M10.7 10.7L14 14'],
  refresh: ['M13 8a5 5 0 1 1-1.5-3.6', 'M13 2.5V5h-2.5'],
  chevron: ['M4.5 6.5L8 10l3.5-3.5'],
  grid: ['M2.5 2.5h4.5v4.5H2.5z', 'M9 2.5h4.5v4.5H9z', 'M2.5 9h4.5v4.5H2.5z', 'M9 9h4.5v4.5H9z'],
  megaphone: ['M2.5 6.5v3h2l5 3v-9l-5 3z', 'M12 6a2.5 2.5 0 0 1 0 4'],
  people: ['M6 7.5a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z', 'M1.5 13.5c.5-2.5 2.3-4 4.5-4s4 1.5 4.5 4', 'M10.5 3a2.3 2.3 0 0 1 0 4.4', 'M12 9.7c1.3.5 2.2 1.8 2.5 3.8'],
  book: ['M2.5 3h4a1.5 1.5 0 0 1 1.5 1.5V13a1.5 1.5 0 0 0-1.5-1.5h-4z', 'M13.5 3h-4A1.5 1.5 0 0 0 8 4.5V13a1.5 1.5 0 0 1 1.5-1.5h4z'],
  message: ['M2.5 3.5h11v7.5H7l-3 2.5V11H2.5z'],
  coin: ['M8 14a6 6 0 1 0 0-12 6 6 0 0 0 0 12z', 'M8 4.5v7', 'M10 6.2C9.6 5.5 8.9 5.2 8 5.2c-1.2 0-2 .6-2 1.4 0 2 4 1 4 2.9 0 .8-.9 1.4-2 1.4-.9 0-1.7-.4-2.1-1.1'],
  briefcase: ['M2.5 5.5h11v7.5h-11z', 'M5.5 5.5V3.5h5v2', 'M2.5 8.5h11'],
  external: ['M9 2.5h4.5V7', 'M13.5 2.5L7.5 8.5', 'M11.5 9.5v4h-9v-9h4'],
  copy: ['M5.5 5.5h8v8h-8z', 'M10.5 5.5V2.5h-8v8h3'],
  logout: ['M6 2.5H2.5v11H6', 'M10 5l3 3-3 3', 'M13 8H6'],
  download: ['M8 2.5v8', 'M4.5 7L8 10.5 11.5 7', 'M2.5 13.5h11'],
  user: ['M8 8a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M2.5 14c.6-3 2.8-4.5 5.5-4.5s4.9 1.5 5.5 4.5'],
  info: ['M8 14a6 6 0 1 0 0-12 6 6 0 0 0 0 12z', 'M8 7v4', 'M8 5v.01'],
};

export function svgIcon(name, size = 16) {
  const svg = document.createElementNS(kSvg, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', 'svg-icon');
  for (const d of kPaths[name] ?? []) {
    const path = document.createElementNS(kSvg, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}
