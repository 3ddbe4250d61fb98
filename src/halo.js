// The soft glow that follows the pointer. Each frame moves it part of the way; it stops asking
// for frames once it has caught up, so a resting pointer costs nothing.
import { $ } from './dom.js';

const FOLLOW = 0.14;
const SETTLED_PX = 0.35;

export function initHalo() {
  const halo = $('ambient-halo');
  if (!halo || window.matchMedia('(prefers-reduced-motion: reduce)').matches) {
    return;
  }
  let x = window.innerWidth / 2;
  let y = window.innerHeight / 3;
  let targetX = x;
  let targetY = y;
  let frame = 0;

  const step = () => {
    x += (targetX - x) * FOLLOW;
    y += (targetY - y) * FOLLOW;
    halo.style.transform = `translate3d(${x}px, ${y}px, 0)`;
    frame = Math.hypot(targetX - x, targetY - y) > SETTLED_PX ? requestAnimationFrame(step) : 0;
  };

  document.addEventListener(
    'pointermove',
    (event) => {
      targetX = event.clientX;
      targetY = event.clientY;
      halo.classList.add('active');
      if (!frame) {
        frame = requestAnimationFrame(step);
      }
    },
    { passive: true },
  );
  document.documentElement.addEventListener('pointerleave', () => halo.classList.remove('active'));
}
