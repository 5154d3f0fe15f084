import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles.css";
import { applyTheme, initialTheme } from "./theme";

// The theme is set before the first render, so the page never flashes.
applyTheme(initialTheme());

const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
