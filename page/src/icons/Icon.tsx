import { iconFaceOf, type IconName } from './iconGlyphs';

export type IconProps = {
  name: IconName;
  className?: string;
  spin?: boolean;
};

// A glyph of the icon font, drawn by the style sheet; assistive technology skips it. A name
// outside the glyph set renders nothing.
export function Icon({ name, className, spin = false }: IconProps) {
  const face = iconFaceOf(name);
  if (!face) return null;
  const classes = [`fa-${face}`, `fa-${name}`];
  if (spin) classes.push('fa-spin');
  if (className) classes.push(className);
  return <i className={classes.join(' ')} aria-hidden="true" />;
}
