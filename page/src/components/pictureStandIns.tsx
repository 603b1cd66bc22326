// Stand-ins for the flag and icon components of the page's picture set, with the same inputs;
// they give way to the real ones when those land.

export type FlagIconProps = {
  countryCode?: unknown;
  className?: string;
  imageClassName?: string;
  fallbackClassName?: string;
};

// Always the placeholder tile.
export function FlagIcon({ className, fallbackClassName }: FlagIconProps) {
  return (
    <span className={className} aria-hidden="true">
      <span className={fallbackClassName} />
    </span>
  );
}

export type IconProps = { name: string; className?: string; spin?: boolean };

export function Icon({ name, className, spin = false }: IconProps) {
  const classes = ['fa-solid', `fa-${name}`];
  if (spin) classes.push('fa-spin');
  if (className) classes.push(className);
  return <i className={classes.join(' ')} aria-hidden="true" />;
}
