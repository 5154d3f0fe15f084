import { iconAttributes, type IconName } from "./icons";

// An icon of icons.ts as inline SVG; decorative (the control around it
// carries the name).
export function Icon({ name }: { name: IconName }) {
  const { svg, path } = iconAttributes(name);
  return (
    <svg
      viewBox={svg.viewBox}
      width={svg.width}
      height={svg.height}
      aria-hidden="true"
      focusable="false"
      className={svg.class}
    >
      <path
        d={path.d}
        fill={path.fill}
        stroke={path.stroke}
        strokeWidth={path["stroke-width"]}
        strokeLinecap={path["stroke-linecap"] as "round" | undefined}
        strokeLinejoin={path["stroke-linejoin"] as "round" | undefined}
      />
    </svg>
  );
}
