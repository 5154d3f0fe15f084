import { createRoot } from "react-dom/client";
// The shared rules come first: each screen's stylesheet, loaded with the
// screen, builds on them.
import "./base.css";
import { App } from "./App";
import { applyTheme, initialTheme } from "./theme";

// The theme is set before the first render, so the page never flashes.
applyTheme(initialTheme());

const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
