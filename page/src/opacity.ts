export const MIN_OPACITY = 0.2;
export const MAX_OPACITY = 1;

export function stepOpacity(opacity: number, delta: number): number {
  const next = Math.round((opacity + delta) * 10) / 10;
  return Math.min(MAX_OPACITY, Math.max(MIN_OPACITY, next));
}

export function opacityPercent(opacity: number): number {
  return Math.round(opacity * 100);
}
