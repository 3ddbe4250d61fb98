// The pages' own icons, drawn as inline SVG: a glyph from the system's fonts would show as an
// empty box on a machine without emoji or symbol fonts. Each icon is a few strokes on a 24-unit
// grid in the current text colour; it sizes itself to the text around it (.icon in the styles).
const SVG = 'http://www.w3.org/2000/svg';

// name -> shapes, each [tag, attributes]; strokes unless the shape says fill.
const SHAPES = {
  eye: [
    ['path', { d: 'M2.5 12s3.5-6.5 9.5-6.5 9.5 6.5 9.5 6.5-3.5 6.5-9.5 6.5S2.5 12 2.5 12z' }],
    ['circle', { cx: 12, cy: 12, r: 2.8 }],
  ],
  'eye-off': [
    ['path', { d: 'M4 4l16 16' }],
    ['path', { d: 'M9.9 5.8A9.6 9.6 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a16 16 0 0 1-2.6 3.4' }],
    ['path', { d: 'M6.4 7.4A15.6 15.6 0 0 0 2.5 12s3.5 6.5 9.5 6.5a9.3 9.3 0 0 0 4.3-1.1' }],
    ['path', { d: 'M10 10.1a2.8 2.8 0 0 0 3.9 3.9' }],
  ],
  copy: [
    ['rect', { x: 8.5, y: 8.5, width: 12, height: 12, rx: 2 }],
    ['path', { d: 'M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3' }],
  ],
  key: [
    ['circle', { cx: 8, cy: 15, r: 4.5 }],
    ['path', { d: 'M11.2 11.8L20 3M16.5 6.5l2.5 2.5M14 9l2 2' }],
  ],
  lock: [
    ['rect', { x: 5, y: 10.5, width: 14, height: 10, rx: 2 }],
    ['path', { d: 'M8 10.5V7.5a4 4 0 0 1 8 0v3' }],
  ],
  sparkles: [
    ['path', { d: 'M10 3.5l1.7 4.8 4.8 1.7-4.8 1.7-1.7 4.8-1.7-4.8-4.8-1.7 4.8-1.7z' }],
    ['path', { d: 'M18 14.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z' }],
  ],
  bolt: [['path', { d: 'M13 2.5L5 13.5h6l-1 8 8-11h-6z' }]],
  building: [
    ['rect', { x: 5, y: 3.5, width: 14, height: 17, rx: 1.5 }],
    ['path', { d: 'M9 8h1.5M13.5 8H15M9 12h1.5M13.5 12H15M10.5 20.5v-4h3v4' }],
  ],
  edit: [['path', { d: 'M4 20l1-4.5L15.5 5a2.1 2.1 0 0 1 3 3L8 18.5zM13.5 7l3 3' }]],
  close: [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
  check: [['path', { d: 'M5 12.5l4.5 4.5L19 7.5' }]],
  warning: [
    ['path', { d: 'M12 3.5L2.5 20h19z' }],
    ['path', { d: 'M12 10v4.5' }],
    ['circle', { cx: 12, cy: 17.3, r: 0.9, fill: 'currentColor' }],
  ],
  info: [
    ['circle', { cx: 12, cy: 12, r: 9 }],
    ['path', { d: 'M12 11v6' }],
    ['circle', { cx: 12, cy: 7.8, r: 0.9, fill: 'currentColor' }],
  ],
  dash: [['path', { d: 'M6 12h12' }]],
  external: [['path', { d: 'M7 17L17 7M9 7h8v8' }]],
  refresh: [
    ['path', { d: 'M19.5 12A7.5 7.5 0 0 1 6 16.6M4.5 12A7.5 7.5 0 0 1 18 7.4' }],
    ['path', { d: 'M18.5 3.5v4h-4M5.5 20.5v-4h4' }],
  ],
  'chevron-down': [['path', { d: 'M6 9.5l6 6 6-6' }]],
};

export const ICON_NAMES = Object.freeze(Object.keys(SHAPES));

// An <svg> of the named icon, hidden from screen readers (the button around it has a label).
export function icon(name) {
  const shapes = SHAPES[name];
  if (!shapes) {
    throw new Error(`no icon named ${name}`);
  }
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', `icon icon-${name}`);
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.8');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  for (const [tag, attributes] of shapes) {
    const shape = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) {
      shape.setAttribute(key, String(value));
    }
    svg.append(shape);
  }
  return svg;
}

// An icon before a text, as the content of a button or label: element(tag, options, withIcon(...)).
export function withIcon(name, text) {
  const label = document.createElement('span');
  label.className = 'icon-label';
  label.textContent = String(text ?? '');
  return [icon(name), label];
}
